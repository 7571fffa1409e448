/* A library that has every function the engine resolves from libpcap but pcap_activate, as an old
 * or foreign build might: only resolved, never called. */
#define STUB(name) \
  void name(void); \
  void name(void) {}

STUB(pcap_geterr)
STUB(pcap_compile)
STUB(pcap_setfilter)
STUB(pcap_freecode)
STUB(pcap_dispatch)
STUB(pcap_loop)
STUB(pcap_stats)
STUB(pcap_breakloop)
STUB(pcap_close)
STUB(pcap_setnonblock)
STUB(pcap_datalink)
STUB(pcap_datalink_val_to_name)
STUB(pcap_create)
STUB(pcap_set_snaplen)
STUB(pcap_set_promisc)
STUB(pcap_set_timeout)
STUB(pcap_set_buffer_size)
STUB(pcap_statustostr)
STUB(pcap_get_selectable_fd)
STUB(pcap_open_offline)
STUB(pcap_fopen_offline)
STUB(pcap_next_ex)
STUB(pcap_lib_version)
