package com.quorvane.qvt.jni;

import java.time.Duration;
import java.util.Objects;
import java.util.Optional;

/** One run started by {@link QvtEngine#start}; every method is safe from any thread. */
public final class QvtRun implements AutoCloseable {
  private final long run;
  // The values once the run has ended, kept for stats() when the library has moved on.
  private volatile QvtStats finalStats;
  private volatile RunEnd end;

  QvtRun(long run) {
    this.run = run;
  }

  /** Ends this run in order (the last flows are exported); idempotent; never another run. */
  public void stop() {
    QvtEngine.stopRun(run);
  }

  /** The run's end, once it has ended within {@code timeout}; empty while it goes on. */
  public Optional<RunEnd> awaitEnd(Duration timeout) {
    Objects.requireNonNull(timeout, "timeout");
    if (end != null) return Optional.of(end);
    final long millis = timeout.isNegative() ? 0 : saturatedMillis(timeout);
    final RunEnd ended = QvtEngine.awaitEnd(run, millis);
    if (ended != null) {
      keepFinal();
      end = ended;
    }
    return Optional.ofNullable(end);
  }

  /** True until the run has ended. */
  public boolean isRunning() {
    return end == null && QvtEngine.runPhase(run) == QvtEngine.PHASE_RUNNING;
  }

  /** The counters since the run's start; the final values once it has ended. */
  public QvtStats stats() {
    final QvtStats kept = finalStats;
    if (kept != null) return kept;
    final long[] values = new long[QvtStats.VALUES];
    if (QvtEngine.readStats(run, values)) {
      final QvtStats now = new QvtStats(values);
      if (QvtEngine.runPhase(run) == QvtEngine.PHASE_ENDED) finalStats = now;
      return now;
    }
    final QvtStats late = finalStats;
    return late != null ? late : new QvtStats(values);
  }

  /** Stops the run and waits for its end. */
  @Override
  public void close() {
    stop();
    while (!awaitEnd(Duration.ofSeconds(60)).isPresent() && QvtEngine.runPhase(run) != QvtEngine.PHASE_UNKNOWN) {
      stop();
    }
    keepFinal();
  }

  private void keepFinal() {
    if (finalStats != null) return;
    final long[] values = new long[QvtStats.VALUES];
    if (QvtEngine.readStats(run, values)) finalStats = new QvtStats(values);
  }

  private static long saturatedMillis(Duration timeout) {
    try {
      return timeout.toMillis();
    } catch (ArithmeticException tooLong) {
      return Long.MAX_VALUE;
    }
  }

  @Override
  public String toString() {
    return "QvtRun " + run;
  }
}
