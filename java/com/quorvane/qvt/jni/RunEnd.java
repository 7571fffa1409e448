package com.quorvane.qvt.jni;

/** How a run ended: the text of its log record "The run ends: " without the prefix. */
public final class RunEnd {
  /** Why the run ended. */
  public enum Kind {
    /** stop was called (through {@link QvtRun} or {@link QvtJNI}). */
    STOPPED,
    /** a replay read its capture file to its end. */
    END_OF_FILE,
    /** the run could not go on, or was refused. */
    FAILED
  }

  private final Kind kind;
  private final String reason;

  RunEnd(Kind kind, String reason) {
    this.kind = kind;
    this.reason = reason;
  }

  static RunEnd failed(String reason) {
    return new RunEnd(Kind.FAILED, reason);
  }

  /** True when the run could not go on (or never started). */
  public boolean failed() {
    return kind == Kind.FAILED;
  }

  /** The reason, as the log's "The run ends: " record gives it. */
  public String reason() {
    return reason;
  }

  public Kind kind() {
    return kind;
  }

  @Override
  public String toString() {
    return kind + ": " + reason;
  }
}
