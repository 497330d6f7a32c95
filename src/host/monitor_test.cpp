#include "host/monitor.h"

#include <gtest/gtest.h>

namespace kv::host {
namespace {

TEST(MonitorSampleJSON, FieldOrderAndAbsentFiguresLeftOut) {
  transport::MonitorSample bare;
  bare.system = "Linux";
  bare.sampledAt = 1700000000123;
  bare.tcp = 0;  // zero is a figure, not an absence
  EXPECT_EQ(json::encode(monitorSampleValue(bare)).value(), R"({"system":"Linux","sampledAt":1700000000123,"tcp":0})");

  transport::MonitorSample full = bare;
  full.system = "Darwin";
  full.uptimeSeconds = 5;
  full.cpuPercent = 12.5;
  full.cpuTicks = transport::CPUTicks{100, 40};
  full.loadAverage = 0.25;
  full.memory = transport::MemoryUsage{8192, 4096};
  full.disks = {{"/a b", 1024, 2048, 33}};
  full.interfaces = {{"lo", 18446744073709551615ull, 2}};
  full.openFiles = 9;
  EXPECT_EQ(json::encode(monitorSampleValue(full)).value(),
            R"({"system":"Darwin","sampledAt":1700000000123,"uptimeSeconds":5,"cpuPercent":12.5,)"
            R"("cpuTicks":{"total":100,"idle":40},"loadAverage":0.25,"memory":{"total":8192,"available":4096},)"
            R"("disks":[{"mount":"/a b","used":1024,"available":2048,"percent":33}],)"
            R"("interfaces":[{"name":"lo","received":18446744073709551615,"sent":2}],"tcp":0,"openFiles":9})");
}

}  // namespace
}  // namespace kv::host
