package com.quorvane.qvt.jni;

/** A run that was refused or ended before its threads ran; {@link #end()} says why. */
public final class QvtRunException extends Exception {
  private static final long serialVersionUID = 1L;

  private final RunEnd end;

  QvtRunException(RunEnd end) {
    super(end.reason());
    this.end = end;
  }

  /** How the run ended: always {@link RunEnd#failed()}. */
  public RunEnd end() {
    return end;
  }
}
