package com.quorvane.qvt.jni;

/** The native methods of the exporter library, as the Java service declares them. */
public class QvtJNI {
  /** Runs the exporter on the home folder of the argument; returns once the run has ended. */
  public native void start(String serverHome_FlowCountStr);

  /** Ends the active run in order; safe from any thread, at any time. */
  public native void stop();
}
