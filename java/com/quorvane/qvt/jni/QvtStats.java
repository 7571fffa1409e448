package com.quorvane.qvt.jni;

/**
 * The counters of a run since its start, read without locking the pipeline: the packets as the
 * analysers finish their batches (about once a second), the losses and the exports as each
 * export cycle counts them, and flowsHeld as it is now.
 */
public final class QvtStats {
  /** Every frame counted by the analysers. */
  public final long packetsCaptured;
  /** IPv4 and IPv6 frames among them. */
  public final long ipPackets;
  /** Packets lost: no room for a new flow, batches overwritten in the ring, capture drops. */
  public final long packetsLost;
  /** NetFlow data records sent. */
  public final long flowsExported;
  /** Export datagrams that left. */
  public final long datagramsSent;
  /** Export datagrams that did not. */
  public final long datagramsFailed;
  /** Export cycles. */
  public final long cycles;
  /** Flows waiting for the next export, now. */
  public final long flowsHeld;

  QvtStats(long[] values) {
    packetsCaptured = values[0];
    ipPackets = values[1];
    packetsLost = values[2];
    flowsExported = values[3];
    datagramsSent = values[4];
    datagramsFailed = values[5];
    cycles = values[6];
    flowsHeld = values[7];
  }

  static final int VALUES = 8;

  /** One line, as the command-line host prints it on SIGUSR1. */
  @Override
  public String toString() {
    return "packets captured " + packetsCaptured + ", IP packets " + ipPackets + ", packets lost " + packetsLost
        + ", flows exported " + flowsExported + ", datagrams sent " + datagramsSent + ", datagrams failed "
        + datagramsFailed + ", cycles " + cycles + ", flows held " + flowsHeld;
  }
}
