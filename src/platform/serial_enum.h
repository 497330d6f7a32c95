// The machine's serial ports as the system's enumerator reports them, with the USB details of
// adapters. An interface, so that the identity rules above it are tested with a fake one.
#pragma once

#include <string>
#include <vector>

#include "util/result.h"

namespace kv::platform {

struct SerialPortInfo {
  std::string name;  // as the system names it: COM3, /dev/ttyUSB0
  bool usb = false;
  // USB only, as reported: ids in upper-case hexadecimal, texts unchanged.
  std::string vendorID;
  std::string productID;
  std::string serialNumber;
  std::string product;

  bool operator==(const SerialPortInfo&) const = default;
};

class SerialEnumerator {
 public:
  SerialEnumerator() = default;
  SerialEnumerator(const SerialEnumerator&) = delete;
  SerialEnumerator& operator=(const SerialEnumerator&) = delete;
  virtual ~SerialEnumerator() = default;

  // Every port, in the system's order. Thread-safe.
  virtual Result<std::vector<SerialPortInfo>> ports() = 0;
};

// The enumerator of this machine (libserialport), shared by the whole process.
SerialEnumerator& systemSerialEnumerator();

}  // namespace kv::platform
