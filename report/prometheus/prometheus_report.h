// A summary as Prometheus text for node_exporter's textfile collector, by the conventions: each
// account's identity (user name, reseller, domain) on one info series, every figure labelled by
// the account id alone (and the resource where it applies), units in the names; per requested
// resource its average and limit over the window and its fault count in the window as gauges;
// with a cursor file, fault counters that only grow; reseller containers likewise; the MySQL
// figures where the report has them; where the data end, so that a stopped collector shows. The
// values are the JSON document's figures, unscaled (the MySQL I/O volume as a rate over the window).
#pragma once

#include <string>

#include "report/fleet.h"
#include "report/report.h"

namespace tessaro::report {

/// The whole text, ending in a line feed. Given a sink, the text goes to it in parts as it is
/// written, and the rest is returned.
std::string prometheus_text(const Report& report, OutputSink* sink = nullptr);
/// A fleet report: per server (label "server") its counts, its faults and its summed usage and
/// limits; per account of the top list its figures, labelled by its server and id, its identity
/// on its info series.
std::string fleet_prometheus_text(const FleetReport& report);

}  // namespace tessaro::report
