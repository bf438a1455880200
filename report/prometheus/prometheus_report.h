// A summary as Prometheus text for node_exporter's textfile collector: per account, for each
// requested resource, its average and limit over the window and its fault count as gauges
// (figures of one window, not counters), labelled with the account id, user name and reseller;
// reseller containers likewise; the MySQL figures where the report has them. The values are the
// JSON document's figures, unscaled.
#pragma once

#include <string>

#include "report/fleet.h"
#include "report/report.h"

namespace tessaro::report {

/// The whole text, ending in a line feed.
std::string prometheus_text(const Report& report);
/// A fleet report: per server (label "server") its counts, its faults and its summed usage and
/// limits; per account of the top list its figures, labelled with its server too.
std::string fleet_prometheus_text(const FleetReport& report);

}  // namespace tessaro::report
