package com.quorvane.qvt.jni;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * A small JVM host for tests and demos: loads the library, calls start on a thread of its own
 * and ends the run once the log shows a given message (or once a stop file appears).
 *
 * <p>Usage: QvtRunner LIBRARY ARGUMENT LOGFILE MESSAGE MODE TIMEOUT_SECONDS
 *
 * <p>LIBRARY "-": {@link QvtNative#load()} finds the library (the jar's own copy, or the folder
 * of -Dqvt.library.path); anything else is the library file, loaded by path.
 *
 * <p>MODE "exit": System.exit(0) while the run goes on. MODE "stop": call stop, wait for start to
 * return, exit 0. MODE "stop-file:PATH": like "stop", but once PATH exists (MESSAGE is then only
 * waited for first). MODE "ends": wait for start to return by itself, without stop. MODE
 * "null-argument": call start with null on this thread, then exit 0 (ARGUMENT, LOGFILE and MESSAGE
 * are not used). Exit status 2 when the message does not appear in time, 3 when start does not
 * return after stop (or, with "ends", by itself). MODE "stop-then-out-of-memory": like "stop", then
 * fill the heap until the JVM runs out of memory (for -XX:+CrashOnOutOfMemoryError).
 */
public final class QvtRunner {
  private QvtRunner() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 6) {
      System.err.println("usage: QvtRunner LIBRARY ARGUMENT LOGFILE MESSAGE MODE TIMEOUT_SECONDS");
      System.exit(64);
    }
    if (args[0].equals("-")) {
      QvtNative.load();
      System.out.println("QvtRunner: loaded " + QvtNative.loadedFrom());
    } else {
      System.load(Paths.get(args[0]).toAbsolutePath().toString());
    }
    final String argument = args[1];
    final Path log = Paths.get(args[2]);
    final String message = args[3];
    final String mode = args[4];
    final long deadline = System.currentTimeMillis() + Long.parseLong(args[5]) * 1000L;

    final QvtJNI jni = new QvtJNI();
    if (mode.equals("null-argument")) {
      jni.start(null);
      System.exit(0);
    }
    Thread starter = new Thread(() -> jni.start(argument), "qvt-start");
    starter.setDaemon(true);
    starter.start();

    if (!waitFor(() -> logContains(log, message), deadline)) {
      System.err.println("QvtRunner: message not seen in time: " + message);
      System.exit(2);
    }
    if (mode.equals("exit")) {
      System.exit(0);
    }
    if (mode.equals("ends")) {
      starter.join(Math.max(1, deadline - System.currentTimeMillis()));
      if (starter.isAlive()) {
        System.err.println("QvtRunner: start did not return by itself");
        System.exit(3);
      }
      System.exit(0);
    }
    if (mode.startsWith("stop-file:")) {
      Path stopFile = Paths.get(mode.substring("stop-file:".length()));
      waitFor(() -> Files.exists(stopFile), deadline);
    }
    jni.stop();
    jni.stop();  // a second stop is harmless
    starter.join(Math.max(1, deadline - System.currentTimeMillis()));
    if (starter.isAlive()) {
      System.err.println("QvtRunner: start did not return after stop");
      System.exit(3);
    }
    if (mode.equals("stop-then-out-of-memory")) {
      // With -XX:+CrashOnOutOfMemoryError the JVM aborts itself: after the run, that abort is the
      // JVM's alone.
      java.util.List<long[]> held = new java.util.ArrayList<>();
      while (true) held.add(new long[1 << 20]);
    }
    System.exit(0);
  }

  private interface Condition {
    boolean holds();
  }

  private static boolean waitFor(Condition condition, long deadline) throws InterruptedException {
    while (System.currentTimeMillis() < deadline) {
      if (condition.holds()) return true;
      Thread.sleep(20);
    }
    return condition.holds();
  }

  private static boolean logContains(Path log, String message) {
    try {
      for (String line : Files.readAllLines(log, StandardCharsets.UTF_8)) {
        if (line.endsWith(" | " + message)) return true;
      }
    } catch (Exception notYet) {
      // The log appears once the run has started.
    }
    return false;
  }
}
