// The system's serial ports through libserialport (sysfs on Linux, SetupAPI on Windows).
#include "platform/serial_enum.h"

#include <fmt/format.h>
#include <libserialport.h>

namespace kv::platform {
namespace {

std::string text(const char* s) { return s == nullptr ? std::string() : std::string(s); }

Error lastError(const char* what) {
  char* message = sp_last_error_message();
  std::string detail = text(message);
  sp_free_error_message(message);
  return Error(fmt::format("{}: {}", what, detail.empty() ? "unknown error" : detail));
}

class LibSerialPortEnumerator final : public SerialEnumerator {
 public:
  Result<std::vector<SerialPortInfo>> ports() override {
    sp_port** list = nullptr;
    const sp_return r = sp_list_ports(&list);
    if (r != SP_OK) {
      Error err = r == SP_ERR_FAIL ? lastError("list serial ports") : Error("list serial ports: libserialport error");
      if (list != nullptr) sp_free_port_list(list);
      return err;
    }
    std::vector<SerialPortInfo> out;
    for (sp_port** p = list; *p != nullptr; ++p) {
      SerialPortInfo info;
      info.name = text(sp_get_port_name(*p));
      if (sp_get_port_transport(*p) == SP_TRANSPORT_USB) {
        info.usb = true;
        int vid = 0, pid = 0;
        if (sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
          info.vendorID = fmt::format("{:04X}", vid & 0xFFFF);
          info.productID = fmt::format("{:04X}", pid & 0xFFFF);
        }
        info.serialNumber = text(sp_get_port_usb_serial(*p));
        info.product = text(sp_get_port_usb_product(*p));
      }
      out.push_back(std::move(info));
    }
    sp_free_port_list(list);
    return out;
  }
};

}  // namespace

SerialEnumerator& systemSerialEnumerator() {
  static LibSerialPortEnumerator instance;
  return instance;
}

}  // namespace kv::platform
