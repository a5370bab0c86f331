// The network adapters through GetAdaptersAddresses, bound by name from
// iphlpapi.dll on first use and copied out of the caller-sized buffer.
#include <winsock2.h>
// winsock2.h before windows.h and the IP helper's types.
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "platform/sysinfo.h"
#include "platform/system_error.h"
#include "platform/win32/win_util.h"

namespace platform {

namespace {

using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);

// Copies the sockaddr bytes the record points at, for as many bytes as the record gives. A null
// pointer or a non-positive length gives an empty value instead of a read through the pointer.
SocketAddressBytes addressBytes(const SOCKET_ADDRESS& address) {
  if (address.lpSockaddr == nullptr || address.iSockaddrLength <= 0) return {};
  const auto* p = reinterpret_cast<const uint8_t*>(address.lpSockaddr);
  return SocketAddressBytes(p, p + address.iSockaddrLength);
}

// Walks a singly linked list of address records through their Next pointers and keeps the list
// order. A null head yields an empty vector.
template <class Entry>
std::vector<SocketAddressBytes> addressList(const Entry* first) {
  std::vector<SocketAddressBytes> out;
  for (const Entry* e = first; e != nullptr; e = e->Next) out.push_back(addressBytes(e->Address));
  return out;
}

}  // namespace

// `bufferBytes` is both input and output. On ERROR_BUFFER_OVERFLOW it is set to the size the
// system reported and the error is returned, so the caller retries with that size. Zero bytes
// passes a null buffer, which only learns the needed size.
base::Result<std::vector<NetworkAdapter>> adapterAddresses(uint32_t family, uint32_t flags,
                                                           uint32_t& bufferBytes) {
  // Bound once per process as a function-local static; a missing export makes every call answer
  // ERROR_PROC_NOT_FOUND.
  static const auto getAdaptersAddresses =
      win::boundSystemFunction<GetAdaptersAddressesFn>(L"iphlpapi.dll", "GetAdaptersAddresses");
  if (getAdaptersAddresses == nullptr) return systemError(ERROR_PROC_NOT_FOUND);
  // Whole 8-byte units keep the records aligned as the call expects.
  std::vector<uint64_t> buffer((static_cast<std::size_t>(bufferBytes) + 7) / 8);
  // The buffer is rounded up to whole 8-byte units, e.g. 100 bytes gives 13 units (104 bytes). The
  // size passed to the call stays the caller's count.
  auto* head = buffer.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  ULONG size = bufferBytes;
  ULONG rc = getAdaptersAddresses(family, flags, nullptr, head, &size);
  if (rc == ERROR_BUFFER_OVERFLOW) {
    bufferBytes = size;
    return systemError(rc);
  }
  if (rc != ERROR_SUCCESS) return systemError(rc);

  std::vector<NetworkAdapter> adapters;
  // Every record lives inside `buffer`, so each field is copied out here before the buffer is
  // freed on return.
  for (const IP_ADAPTER_ADDRESSES* a = head; a != nullptr; a = a->Next) {
    NetworkAdapter out;
    out.interfaceType = a->IfType;
    out.operStatus = static_cast<uint32_t>(a->OperStatus);
    out.friendlyName = win::narrow(a->FriendlyName);
    out.description = win::narrow(a->Description);
    ULONG macLength = a->PhysicalAddressLength;
    // Clamps the reported length to the fixed array so assign never reads past PhysicalAddress.
    if (macLength > MAX_ADAPTER_ADDRESS_LENGTH) macLength = MAX_ADAPTER_ADDRESS_LENGTH;
    out.physicalAddress.assign(a->PhysicalAddress, a->PhysicalAddress + macLength);
    out.transmitLinkSpeed = a->TransmitLinkSpeed;
    // Each unicast entry keeps its address bytes together with its on-link prefix length.
    for (const IP_ADAPTER_UNICAST_ADDRESS* u = a->FirstUnicastAddress; u != nullptr; u = u->Next)
      out.unicast.push_back({addressBytes(u->Address), u->OnLinkPrefixLength});
    out.dnsServers = addressList(a->FirstDnsServerAddress);
    out.gateways = addressList(a->FirstGatewayAddress);
    adapters.push_back(std::move(out));
  }
  return adapters;
}

}  // namespace platform
