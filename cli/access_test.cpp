// Tests of who may see what: the scope rules, the server id rule and the administrators, with the
// panel's and the account database's answers given.
#include "cli/access.h"

#include <gtest/gtest.h>

#include <map>

namespace tessaro::cli {
namespace {

using Ids = std::vector<std::int64_t>;

// The first value is the uid, the second whether the caller is in the host's user namespace.
// kContainerRoot shares uid 0 with kRoot and differs only in the second.
constexpr core::Caller kRoot{0, true};
constexpr core::Caller kUser{1500, true};
constexpr core::Caller kContainerRoot{0, false};
// With this ceiling the container of uid 1500 is 1000001500, the number the expected lists below
// rely on.
const core::AccountIds kAccounts(1000000000);

// A panel and an account database that know what the test says; every question is recorded.
struct FakeDirectory {
  std::map<std::string, Ids> resellers;  // the panel's answer per reseller (absent: it fails)
  std::map<std::string, std::uint32_t> uids;
  Ids admins;
  // Holds the panel questions. uid_of adds nothing here, so an empty list means the panel was not
  // asked, even if an account was looked up.
  std::vector<std::string> asked;

  // The callbacks capture this, so the fake must outlive the Directory and stay where it is. In
  // return, answers changed later are seen by a Directory made earlier.
  Directory directory() {
    return Directory{
        .reseller_user_ids =
            [this](const std::string& r) {
              asked.push_back("reseller-users " + r);
              const auto it = resellers.find(r);
              // A reseller missing from the map gives the same empty list that Directory::system()
              // gives when the panel fails.
              return it == resellers.end() ? Ids{} : it->second;
            },
        .uid_of = [this](const std::string& name) -> std::optional<std::uint32_t> {
          const auto it = uids.find(name);
          if (it == uids.end()) return std::nullopt;
          return it->second;
        },
        .admin_ids =
            [this] {
              asked.push_back("admins");
              return admins;
            },
    };
  }
};

// Flattens the nested variants into one string, so a table row can state its expected result as
// text. An empty list reads "list" with nothing after it, which keeps it distinct from "all".
std::string describe(const std::variant<ReportScope, Denial>& decided) {
  if (const auto* d = std::get_if<Denial>(&decided)) return "denied: " + d->text;
  const auto& scope = std::get<ReportScope>(decided);
  if (std::holds_alternative<AllAccounts>(scope)) return "all";
  if (const auto* s = std::get_if<SingleAccount>(&scope)) return "single " + std::to_string(s->id);
  std::string out = "list";
  for (const auto id : std::get<AccountList>(scope).ids) out += " " + std::to_string(id);
  return out;
}

TEST(Access, ThePrivilegedCallerIsRootOnTheHost) {
  EXPECT_TRUE(kRoot.privileged());
  EXPECT_FALSE(kUser.privileged());
  EXPECT_FALSE(kContainerRoot.privileged());
  EXPECT_FALSE((core::Caller{1500, false}).privileged());
}

TEST(Access, ScopeRules) {
  const struct {
    const char* name;
    core::Caller caller;
    std::optional<std::int64_t> id;
    std::optional<std::string> for_reseller;
    std::string expected;
    // Whether the decision needed the reseller's users. It is true only where root names a
    // reseller; the other callers are settled before that question.
    bool panel_asked;
  } cases[] = {
      {"container root", kContainerRoot, std::nullopt, std::nullopt, "denied: Permission denied", false},
      {"container root naming an account", kContainerRoot, 42, "res1", "denied: Permission denied", false},
      {"an ordinary user gets its own history", kUser, std::nullopt, std::nullopt, "single 1500", false},
      {"whatever it asks", kUser, 500, "res1", "single 1500", false},
      {"root sees all", kRoot, std::nullopt, std::nullopt, "all", false},
      {"root asks for one account", kRoot, 42, std::nullopt, "single 42", false},
      // The panel's users (a repeated id stays), then the reseller's uid and its container.
      {"a reseller's accounts", kRoot, std::nullopt, "res1", "list 2001 2002 2001 1500 1000001500", true},
      {"an account of the reseller", kRoot, 2002, "res1", "single 2002", true},
      {"the reseller's own container", kRoot, 1000001500, "res1", "single 1000001500", true},
      {"an account of another reseller", kRoot, 42, "res1",
       "denied: Permission denied. User with id 42 does not belong reseller `res1`", true},
      // The panel fails for res2 and it has no account of its own: an empty list.
      {"an unknown reseller", kRoot, std::nullopt, "res2", "list", true},
      {"an unknown reseller's account", kRoot, 7, "res2",
       "denied: Permission denied. User with id 7 does not belong reseller `res2`", true},
  };
  for (const auto& c : cases) {
    // A fresh fake for each case keeps the questions of one case out of the next one's check.
    FakeDirectory fake;
    fake.resellers["res1"] = {2001, 2002, 2001};
    fake.uids["res1"] = 1500;
    const auto decided = decide_scope(c.id, c.for_reseller, c.caller, kAccounts, fake.directory());
    EXPECT_EQ(describe(decided), c.expected) << c.name;
    EXPECT_EQ(!fake.asked.empty(), c.panel_asked) << c.name;
  }
}

TEST(Access, AResellerListNamesItsOwnAccountsOnce) {
  FakeDirectory fake;
  // The panel already lists both of the reseller's own ids, so neither is appended and the panel's
  // order stands.
  fake.resellers["res1"] = {1500, 7, 1000001500};
  fake.uids["res1"] = 1500;
  EXPECT_EQ(reseller_accounts("res1", fake.directory(), kAccounts), (Ids{1500, 7, 1000001500}));
  // uid 0's container is the largest uid; with big uids the ceiling is 2147483647.
  fake.resellers["root"] = {};
  fake.uids["root"] = 0;
  EXPECT_EQ(reseller_accounts("root", fake.directory(), kAccounts), (Ids{0, 4294967295}));
  // The higher ceiling moves the container to 1500 + 2147483647 = 2147485147. That id is new and
  // is appended, while 1000001500 stays because the panel listed it.
  EXPECT_EQ(reseller_accounts("res1", fake.directory(), core::AccountIds(2147483647)),
            (Ids{1500, 7, 1000001500, 2147485147}));
}

TEST(Access, AListScopeAlsoReachesEachIdPlusTheCeiling) {
  // The originals come first, then their shifted forms in the same order. An id already above the
  // ceiling is shifted as well: 1000000007 gives 2000000007.
  EXPECT_EQ(expand_ids(AccountList{{5, 1000000007}}, kAccounts), (Ids{5, 1000000007, 1000000005, 2000000007}));
  // An optional without a value does not equal an empty vector, so this also proves that an empty
  // list still yields a list.
  EXPECT_EQ(expand_ids(AccountList{}, kAccounts), Ids{});
  EXPECT_FALSE(expand_ids(AllAccounts{}, kAccounts));
  EXPECT_FALSE(expand_ids(SingleAccount{5}, kAccounts));
}

TEST(Access, OnlyAPrivilegedCallerMayChooseAnotherServer) {
  // No request, the exact name, another name, then three near misses: case, a trailing space and
  // the empty string.
  const std::optional<std::string> requests[] = {std::nullopt, "host1", "other", "HOST1", "host1 ", ""};
  const struct {
    core::Caller caller;
    std::string expected;
  } cases[] = {
      {kRoot, "host1,host1,other,HOST1,host1 ,,"},
      {kUser, "host1,host1,<none>,<none>,<none>,<none>,"},
      {kContainerRoot, "host1,host1,<none>,<none>,<none>,<none>,"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const auto& requested : requests)
      got += choose_server_id("host1", requested, c.caller).value_or("<none>") + ",";
    EXPECT_EQ(got, c.expected);
  }
}

TEST(Access, EveryServerOnlyForRootOnTheHost) {
  EXPECT_TRUE(std::holds_alternative<AllServers>(std::get<ReportScope>(decide_fleet_scope(kRoot))));
  for (const core::Caller caller : {kUser, kContainerRoot}) {
    const auto decided = decide_fleet_scope(caller);
    ASSERT_TRUE(std::holds_alternative<Denial>(decided));
    EXPECT_EQ(std::get<Denial>(decided).text, "Permission denied");
  }
  EXPECT_FALSE(expand_ids(AllServers{}, kAccounts));
}

TEST(Access, AdministratorsAreAskedForRootOnTheHostOnly) {
  FakeDirectory fake;
  fake.admins = {2002, 500, 2002};
  Directory directory = fake.directory();
  // The panel's repeated 2002 collapses in the set.
  EXPECT_EQ(administrators(kRoot, directory), (std::unordered_set<std::int64_t>{2002, 500}));
  EXPECT_EQ(fake.asked, std::vector<std::string>{"admins"});
  EXPECT_TRUE(administrators(kUser, directory).empty());
  EXPECT_TRUE(administrators(kContainerRoot, directory).empty());
  // The count is still one from the call for root, so the two other callers got their empty sets
  // without a panel question.
  EXPECT_EQ(fake.asked.size(), 1u);
}

}  // namespace
}  // namespace tessaro::cli
