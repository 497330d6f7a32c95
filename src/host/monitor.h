// The JSON form of a monitor sample: record fields in declared order, absent figures left out.
#pragma once

#include "json/json.h"
#include "transport/monitor.h"

namespace kv::host {

json::Value monitorSampleValue(const transport::MonitorSample& s);

}  // namespace kv::host
