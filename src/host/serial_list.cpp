// "serial.list": the machine's serial ports for the front end's port picker — the names, and for
// each its USB product text and identity when it is a known USB adapter.
#include "host/app.h"
#include "transport/serial/serial.h"

namespace kv::host {

void App::listSerialPorts(Request& req) {
  auto names = transport::serial::ListSerialPorts();
  if (!names) return fail(names.error(), req);
  json::Array ports;
  for (const auto& name : *names) ports.emplace_back(name);
  json::Array devices;
  for (const auto& d : transport::serial::DescribeSerialPorts(*names)) {
    devices.emplace_back(json::Object{{"path", d.path}, {"product", d.product}, {"identity", d.identity}});
  }
  json::Message m;
  m["ports"] = std::move(ports);
  m["devices"] = std::move(devices);
  result(std::move(m), req);
}

}  // namespace kv::host
