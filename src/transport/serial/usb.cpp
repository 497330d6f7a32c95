// The port listing and USB adapters by identity: a profile bound to an adapter finds it under
// whatever name the system gave it this time, and refuses when it is missing or not unique.
#include <algorithm>

#include "transport/serial/serial.h"
#include "util/utf8.h"

namespace kv::transport::serial {

// Turns one enumeration of the machine's ports into names, records or a single path. Each function
// that takes an enumerator lists the ports once per call and keeps nothing afterwards, so a result
// is only as fresh as that listing. serialUSBDevices filters the ports for DescribeSerialPorts,
// which swallows its error, and for serialDevicePath, which wraps it. usbIdentity makes the key
// for matching, and a port whose key is empty can be shown but not found by identity.
const Error kUSBUnavailable = Error::sentinel("não foi possível identificar o adaptador USB");
const Error kAdapterMissing =
    Error::sentinel("adaptador USB vinculado ausente. Reconecte o dispositivo ou edite o perfil");
const Error kAdapterAmbiguous =
    Error::sentinel("mais de uma porta tem a mesma identidade USB. Selecione a porta manualmente");

namespace {

bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tab to carriage return and 0x85 are control characters too, so usableSerialNumber has refused
// them before it asks here.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Not blank and free of control characters; bytes that are no valid UTF-8 count as ordinary.
bool usableSerialNumber(std::string_view s) {
  // Starts true so that an empty serial number, for which the loop never runs, is refused as
  // blank.
  bool blank = true;
  for (std::size_t i = 0; i < s.size();) {
    // The tests need code points, not bytes: É is C3 89, and 89 alone would look like a C1
    // control.
    const Decoded d = decodeUtf8(s, i);
    if (isControl(d.cp)) return false;
    if (!isSpace(d.cp)) blank = false;
    i += d.len;
  }
  return !blank;
}

SerialDevice describe(const platform::SerialPortInfo& p) { return SerialDevice{p.name, p.product, usbIdentity(p)}; }

}  // namespace

std::string usbIdentity(const platform::SerialPortInfo& port) {
  if (!port.usb || port.vendorID.size() != 4 || port.productID.size() != 4 || port.vendorID == "0000" ||
      !usableSerialNumber(port.serialNumber)) {
    return "";
  }
  // Both ids are exactly 4 bytes, so the serial number starts at offset 10 and a colon inside it
  // cannot make two different ports look alike.
  return port.vendorID + ":" + port.productID + ":" + port.serialNumber;
}

Result<std::vector<std::string>> ListSerialPorts(platform::SerialEnumerator& ports) {
  auto all = ports.ports();
  if (!all.ok()) return all.error();
  std::vector<std::string> names;
  names.reserve(all->size());
  for (const auto& p : *all) names.push_back(p.name);
  // Plain byte order, not numeric: COM10 comes before COM3.
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> ListSerialPorts() { return ListSerialPorts(platform::systemSerialEnumerator()); }

std::vector<SerialDevice> DescribeSerialPorts(const std::vector<std::string>& names,
                                              platform::SerialEnumerator& ports) {
  auto usb = serialUSBDevices(ports);
  std::vector<SerialDevice> out;
  out.reserve(names.size());
  for (const auto& name : names) {
    // This record stands when the listing failed, the name is gone or the port is not USB, so the
    // output keeps one entry per name.
    SerialDevice d{name, "", ""};
    if (usb.ok()) {
      auto it = std::find_if(usb->begin(), usb->end(), [&](const SerialDevice& u) { return u.path == name; });
      if (it != usb->end()) d = *it;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<SerialDevice> DescribeSerialPorts(const std::vector<std::string>& names) {
  return DescribeSerialPorts(names, platform::systemSerialEnumerator());
}

Result<std::vector<SerialDevice>> serialUSBDevices(platform::SerialEnumerator& ports) {
  auto all = ports.ports();
  if (!all.ok()) return all.error();
  std::vector<SerialDevice> out;
  for (const auto& p : *all) {
    // A nameless port gives no path to open; dropping it here also keeps it from making an
    // identity ambiguous in serialDevicePath.
    if (p.usb && !p.name.empty()) out.push_back(describe(p));
  }
  return out;
}

Result<std::string> serialDevicePath(const std::string& identity, platform::SerialEnumerator& ports) {
  auto usb = serialUSBDevices(ports);
  if (!usb.ok()) return Error::wrap(kUSBUnavailable.text(), usb.error());
  // Points into the list held by usb, which must stay alive and unchanged until the path is copied
  // on return.
  const std::string* found = nullptr;
  for (const auto& d : *usb) {
    // Unidentified adapters all carry an empty identity; without the first test an empty argument
    // would match them.
    if (d.identity.empty() || d.identity != identity) continue;
    if (found != nullptr) return kAdapterAmbiguous;
    found = &d.path;
  }
  if (found == nullptr) return kAdapterMissing;
  return *found;
}

}  // namespace kv::transport::serial
