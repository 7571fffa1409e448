// Drives the Java API with only the jar on the class path, as a service would: every refusal, a
// second start while a run goes on, then the run itself stopped through QvtRun. Each line it
// prints is one finding the test reads; the first argument is a folder of homes the test made.
//
// Usage: java -cp qvt-engine-jni.jar QvtEngineApiCheck.java HOMES GO_FILE
import com.quorvane.qvt.jni.QvtEngine;
import com.quorvane.qvt.jni.QvtRun;
import com.quorvane.qvt.jni.QvtRunException;
import com.quorvane.qvt.jni.QvtStats;
import com.quorvane.qvt.jni.RunEnd;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.time.Duration;
import java.util.Optional;

public final class QvtEngineApiCheck {
  static void refused(String name, Path home) {
    try (QvtRun run = QvtEngine.start(home)) {
      System.out.println("STARTED " + name);
    } catch (QvtRunException e) {
      RunEnd end = e.end();
      System.out.println("REFUSED " + name + " " + end.kind() + " " + end.failed() + " " + e.getMessage());
    }
  }

  public static void main(String[] args) throws Exception {
    final Path homes = Paths.get(args[0]);
    final Path go = Paths.get(args[1]);
    try {
      QvtEngine.start(null);
      System.out.println("NULL accepted");
    } catch (NullPointerException expected) {
      System.out.println("NULL NullPointerException");
    }
    // A Path cannot hold a NUL here; the natives see one in modified UTF-8, and refuse it too.
    com.quorvane.qvt.jni.QvtNative.load();
    final java.lang.reflect.Method beginRun = QvtEngine.class.getDeclaredMethod("beginRun", String.class);
    final java.lang.reflect.Method runEndReason = QvtEngine.class.getDeclaredMethod("runEndReason", long.class);
    final java.lang.reflect.Method awaitRunEnd =
        QvtEngine.class.getDeclaredMethod("awaitRunEnd", long.class, long.class);
    beginRun.setAccessible(true);
    runEndReason.setAccessible(true);
    awaitRunEnd.setAccessible(true);
    final long nul = (Long) beginRun.invoke(null, homes.resolve("good") + "\0x/0");
    awaitRunEnd.invoke(null, nul, 10_000L);
    final byte[] nulReason = (byte[]) runEndReason.invoke(null, nul);
    System.out.println("NUL " + (nulReason == null ? "running" : new String(nulReason, "UTF-8")));
    refused("missing", homes.resolve("missing"));
    refused("file", homes.resolve("file"));
    refused("no-settings", homes.resolve("no-settings"));
    refused("no-interface", homes.resolve("no-interface"));
    refused("held", homes.resolve("held"));

    // Relative to the working folder, which the test sets to HOMES.
    final QvtRun run = QvtEngine.start(Paths.get("good"));
    System.out.println("RUNNING " + run.isRunning());
    refused("second", homes.resolve("other"));
    System.out.println("STILL RUNNING " + run.isRunning());
    Files.createFile(go);

    // Wait for export cycles that counted the test's frames.
    final long deadline = System.nanoTime() + 30_000_000_000L;
    QvtStats stats = run.stats();
    while (stats.packetsCaptured < Long.parseLong(args[2]) && System.nanoTime() < deadline) {
      Thread.sleep(50);
      stats = run.stats();
    }
    System.out.println("LIVE " + stats.packetsCaptured + " " + stats.cycles);
    run.stop();
    run.stop();
    Optional<RunEnd> end = run.awaitEnd(Duration.ofSeconds(30));
    System.out.println("END " + end.map(e -> e.kind() + " " + e.failed() + " " + e.reason()).orElse("none"));
    System.out.println("AFTER " + run.isRunning());
    run.close();
    final QvtStats last = run.stats();
    System.out.println("FINAL " + last.packetsCaptured + " " + last.ipPackets + " " + last.packetsLost + " "
        + last.flowsExported + " " + last.datagramsSent + " " + last.datagramsFailed + " " + last.cycles + " "
        + last.flowsHeld);
    System.exit(0);
  }
}
