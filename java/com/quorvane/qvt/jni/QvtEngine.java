package com.quorvane.qvt.jni;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.Objects;

/**
 * Starts exporter runs, one at a time in this JVM, each on a thread of the library's own.
 *
 * <p>Beside {@link QvtJNI}, whose {@code start} keeps its caller's thread: {@link #start(Path)}
 * returns once the run captures and exports, or throws with the reason when it cannot.
 */
public final class QvtEngine {
  private QvtEngine() {}

  // How long start waits for a run to reach its capture at most: the trial read of a quiet
  // interface takes 5 s, the rest far less.
  private static final long START_LIMIT_MILLIS = 60_000;

  /**
   * Starts a run on the home folder {@code home} (made absolute first) and returns once its
   * threads run: the interface is open, the exporter socket made.
   *
   * @throws NullPointerException when {@code home} is null
   * @throws QvtRunException when the start is refused (a home that is missing, empty or not a
   *     folder, a home in use, a run already active in this JVM) or the run ends before its
   *     threads run (settings that cannot be read, an interface that does not open, a socket that
   *     cannot be made); its {@link QvtRunException#end()} says why
   */
  public static QvtRun start(Path home) throws QvtRunException {
    Objects.requireNonNull(home, "home");
    final String folder = home.toAbsolutePath().toString();
    if (folder.indexOf('\0') >= 0) {
      throw new QvtRunException(
          RunEnd.failed("a home folder name that holds a NUL character: \"" + folder.replace("\0", "\\0") + "\""));
    }
    QvtNative.load();
    // The home folder with its separator, then a flow count, which the library does not use.
    final String argument = folder.endsWith(File.separator) ? folder + "0" : folder + File.separator + "0";
    final long run = beginRun(argument);
    if (run == 0) throw new QvtRunException(RunEnd.failed("a run is already active in this JVM"));
    if (run < 0) throw new QvtRunException(RunEnd.failed("the library could not read the start argument"));

    final long deadline = System.nanoTime() + START_LIMIT_MILLIS * 1_000_000L;
    boolean interrupted = false;
    try {
      for (;;) {
        final int phase = runPhase(run);
        if (phase == PHASE_RUNNING) return new QvtRun(run);
        if (phase != PHASE_STARTING) {
          final RunEnd end = endOf(run);
          throw new QvtRunException(end != null ? end : RunEnd.failed("the run ended before its threads ran"));
        }
        if (System.nanoTime() - deadline > 0) {
          stopRun(run);
          final RunEnd end = awaitEnd(run, 10_000);
          throw new QvtRunException(
              end != null ? end : RunEnd.failed("the run did not reach its capture within 60 s"));
        }
        try {
          Thread.sleep(10);
        } catch (InterruptedException e) {
          interrupted = true;  // the run is neither left half started nor abandoned
        }
      }
    } finally {
      if (interrupted) Thread.currentThread().interrupt();
    }
  }

  // The run's end once it has ended, waiting up to the milliseconds given; null while it goes on
  // or for a run the library no longer knows.
  static RunEnd awaitEnd(long run, long timeoutMillis) {
    final int kind = awaitRunEnd(run, timeoutMillis);
    if (kind <= 0) return null;
    return endOf(run);
  }

  static RunEnd endOf(long run) {
    final int kind = awaitRunEnd(run, 0);
    if (kind <= 0) return null;
    final byte[] reason = runEndReason(run);
    final String text = reason == null ? "" : new String(reason, StandardCharsets.UTF_8);
    return new RunEnd(kind == 1 ? RunEnd.Kind.STOPPED : kind == 2 ? RunEnd.Kind.END_OF_FILE : RunEnd.Kind.FAILED, text);
  }

  static final int PHASE_UNKNOWN = 0;
  static final int PHASE_STARTING = 1;
  static final int PHASE_RUNNING = 2;
  static final int PHASE_ENDED = 3;

  // The natives of this API; the README gives their contract.
  static native long beginRun(String serverHome_FlowCountStr);

  static native int runPhase(long run);

  static native int awaitRunEnd(long run, long timeoutMillis);

  static native byte[] runEndReason(long run);

  static native boolean stopRun(long run);

  static native boolean readStats(long run, long[] into);
}
