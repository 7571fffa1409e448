// The index by which the operating system numbers a network interface: the ifIndex that SNMP
// and the collectors' interface maps use for the interface's records.
#pragma once

#include <cstdint>
#include <string>

namespace qvt::platform {

// The index of the capture interface `name` on this host, 0 when there is none by that name (0
// is never an interface's index). On Windows `name` is the capture driver's name of the adapter
// (its GUID, with or without the driver's device prefix), whose index the IP helper gives.
std::uint32_t interfaceIndex(const std::string& name);

}  // namespace qvt::platform
