// Fixed paths of the host that the program reads or runs. Tests replace the files behind them in
// a private mount namespace; the program never takes them from the environment.
#pragma once

namespace tessaro::core::paths {

inline constexpr const char* kConfig = "/etc/sysconfig/qexstats2";
inline constexpr const char* kConfigReadonly = "/etc/sysconfig/qexstats2.readonly";
inline constexpr const char* kBrellAdm = "/usr/sbin/brelladm";
inline constexpr const char* kBrellConfigRun = "/var/run/mysql-brell-config.xml";
inline constexpr const char* kBrellConfigEtc = "/etc/container/mysql-brell.xml";
inline constexpr const char* kPanelHelper = "/usr/share/qex-stats3/scripts/qexstats-morvo-helper";
inline constexpr const char* kBrellHelper = "/usr/share/qex-stats3/scripts/qexstats-brell-helper";
inline constexpr const char* kMysqlSocketCandidates[] = {"/var/lib/mysql/mysql.sock", "/var/run/mysqld/mysqld.sock"};

}  // namespace tessaro::core::paths
