// The mapping table's admission rules without a network: port range, takeover (a local user's
// by the same user only), quotas (IPv6 clients by prefix), the loop check, and how often the loop check asks for the
// host's addresses.
#include "control/mapping_table.h"

#include <span>

#include <gtest/gtest.h>

namespace vellbrook::server {
namespace {

asio::ip::address A(const char* text) { return asio::ip::make_address(text); }

Mapping Candidate(const char* client, std::uint16_t local, std::uint16_t mapped, const char* listen = "0.0.0.0",
                  const char* server_address = "192.0.2.1") {
  static std::uint64_t next_id = 1;
  Mapping m;
  m.id = next_id++;
  m.client = A(client);
  m.server_address = A(server_address);
  m.local_port = local;
  m.mapped_port = mapped;
  m.listen_address = A(listen);
  m.forward = "relay";
  return m;
}

// Every port and room for many mappings; IPv6 clients count by /64. Tests narrow what they try.
MappingLimits Wide() {
  return {.ports_low = 1,
          .ports_high = 65535,
          .max_mappings = 1000,
          .max_mappings_per_client = 1000,
          .client_prefix_v6 = 64};
}

// The host has 192.0.2.1 (where clients reach it) and 198.51.100.1.
struct CountingHost {
  int reads = 0;
  HostAddressCheck Check() {
    return [this](const asio::ip::address& a) {
      ++reads;
      return a == A("192.0.2.1") || a == A("198.51.100.1");
    };
  }
};

// One candidate and what the table must answer: "" when admitted (and then added, after the
// mapping it replaces is removed).
struct Step {
  const char* what;
  Mapping candidate;
  const char* refusal;
  bool replaces = false;
};

void CheckSteps(MappingTable& table, CountingHost& host, std::span<const Step> steps) {
  for (const auto& step : steps) {
    const Admission admission = table.Check(step.candidate, host.Check());
    EXPECT_EQ(admission.refusal, step.refusal) << step.what;
    EXPECT_EQ(admission.replaces.has_value(), step.replaces) << step.what;
    if (admission.refusal.empty()) {
      if (admission.replaces) table.Remove(*admission.replaces);
      table.Add(step.candidate);
    }
  }
}

TEST(MappingTable, AdmissionStepsAgainstAGrowingTable) {
  MappingLimits limits = Wide();
  limits.ports_low = 2000;
  limits.ports_high = 2100;
  limits.max_mappings = 6;
  limits.max_mappings_per_client = 2;
  MappingTable table(limits);
  table.SetControlEndpoints({{A("0.0.0.0"), 2099}});
  CountingHost host;

  const Step steps[] = {
      {"below the range", Candidate("10.0.0.1", 80, 1999), "port not allowed"},
      {"above the range", Candidate("10.0.0.1", 80, 2101), "port not allowed"},
      {"first", Candidate("10.0.0.1", 80, 2000), ""},
      {"another client's port", Candidate("10.0.0.2", 80, 2000), "port in use"},
      {"same client, same port: takeover", Candidate("10.0.0.1", 81, 2000), "", true},
      {"second of the client", Candidate("10.0.0.1", 80, 2001), ""},
      {"third of the client", Candidate("10.0.0.1", 80, 2002), "too many mappings"},
      {"IPv6 client", Candidate("2001:db8:1:1::1", 80, 2003), ""},
      {"same /64", Candidate("2001:db8:1:1::2", 80, 2004), ""},
      {"same /64, over its quota", Candidate("2001:db8:1:1:ffff::3", 80, 2005), "too many mappings"},
      {"another /64", Candidate("2001:db8:1:2::1", 80, 2005), ""},
      {"into the control port (host address)", Candidate("198.51.100.1", 2099, 2006), "mapping would loop"},
      {"into the control port (where it reached us)", Candidate("192.0.2.1", 2099, 2006), "mapping would loop"},
      {"into its own mapped port", Candidate("127.0.0.1", 2006, 2006), "mapping would loop"},
      {"into an existing mapped port", Candidate("10.0.0.3", 2000, 2006, "0.0.0.0", "10.0.0.3"), "mapping would loop"},
      {"a remote client's port number is no loop", Candidate("10.0.0.3", 2099, 2006, "0.0.0.0", "192.0.2.1"), ""},
      {"in all, over the cap", Candidate("10.0.0.4", 80, 2007), "too many mappings"},
  };
  CheckSteps(table, host, steps);
  EXPECT_EQ(table.Size(), 6u);
  EXPECT_EQ(table.FindByPort(2000)->local_port, 81);
}

TEST(MappingTable, LocalRequestersShareOneQuota) {
  // Every loopback address, and a requester marked local (one of the host's own addresses),
  // count as one client; the other clients keep their own shares.
  MappingLimits limits = Wide();
  limits.max_mappings_per_client = 2;
  MappingTable table(limits);
  CountingHost host;
  auto local = [](const char* client, std::uint16_t mapped) {
    Mapping m = Candidate(client, 80, mapped, "127.0.0.1");
    m.local = true;
    return m;
  };
  struct {
    Mapping candidate;
    const char* refusal;
  } const steps[] = {
      {Candidate("127.0.0.1", 80, 3000, "127.0.0.1"), ""},
      {Candidate("127.0.0.2", 80, 3001, "127.0.0.1"), ""},
      {Candidate("127.0.0.3", 80, 3002, "127.0.0.1"), "too many mappings"},
      {Candidate("::1", 80, 3002, "::1"), "too many mappings"},
      {local("192.0.2.1", 3002), "too many mappings"},
      {Candidate("10.0.0.1", 80, 3002), ""},
  };
  for (const auto& step : steps) {
    const auto admission = table.Check(step.candidate, host.Check());
    EXPECT_EQ(admission.refusal, step.refusal) << step.candidate.client << " " << step.candidate.mapped_port;
    if (admission.refusal.empty()) table.Add(step.candidate);
  }
  EXPECT_EQ(QuotaKey(asio::ip::make_address("127.9.9.9"), 64), QuotaKey(asio::ip::make_address("::1"), 64));
  EXPECT_EQ(QuotaKey(asio::ip::make_address("2001:db8:1:1::5"), 64), asio::ip::make_address("2001:db8:1:1::"));
}

TEST(MappingTable, LocalUsersShareAnAddressButNotTheirMappings) {
  // Every local user connects from 127.0.0.1: the takeover that lets a client reconnect is the
  // same user's only, or one user could take over another's mapped port and its visitors. An
  // owner the system could not tell is nobody's; where it never tells, the address decides.
  auto as = [](std::optional<std::uint32_t> user, std::uint16_t mapped = 3000) {
    Mapping m = Candidate("127.0.0.1", 80, mapped, "127.0.0.1");
    m.local = true;
    m.owner = user;
    return m;
  };
  const Step told[] = {
      {"alice maps", as(1000), "", false},
      {"bob asks for alice's port", as(1001), "port in use", false},
      {"one the system cannot tell", as(std::nullopt), "port in use", false},
      {"alice reconnects", as(1000), "", true},
      {"a mapping whose owner was not told", as(std::nullopt, 3001), "", false},
      {"is not taken by another untold one", as(std::nullopt, 3001), "port in use", false},
      {"nor by a known user", as(1000, 3001), "port in use", false},
  };
  const Step untold[] = {
      {"a mapping", as(std::nullopt), "", false},
      {"taken over from the same address", as(std::nullopt), "", true},
  };
  for (const bool known : {true, false}) {
    MappingTable table(Wide());
    table.SetLocalOwnersKnown(known);
    CountingHost host;
    CheckSteps(table, host, known ? std::span<const Step>(told) : std::span<const Step>(untold));
  }
}

TEST(MappingTable, ListenerThatAnExistingMappingTargetsIsALoop) {
  MappingTable table(Wide());
  CountingHost host;
  // A client on this host maps 3000 -> its own 4000; a new wildcard listener on 4000 would
  // take those relays.
  table.Add(Candidate("198.51.100.1", 4000, 3000));
  EXPECT_EQ(table.Check(Candidate("10.0.0.9", 80, 4000), host.Check()).refusal, "mapping would loop");
  // A listener on another address of the same port is no loop.
  EXPECT_EQ(table.Check(Candidate("10.0.0.9", 80, 4000, "192.0.2.1"), host.Check()).refusal, "");
  // A remote client's target on that port is not ours.
  MappingTable remote(Wide());
  remote.Add(Candidate("10.0.0.8", 4000, 3000));
  EXPECT_EQ(remote.Check(Candidate("10.0.0.9", 80, 4000), host.Check()).refusal, "");
}

TEST(MappingTable, HostAddressesAreAskedOnlyWhereAPortMatches) {
  // Many mappings, none of whose ports meet the candidate's: the loop check needs no address
  // of the host, however many mappings there are. The cheap refusals never need one either.
  MappingLimits limits = Wide();
  limits.max_mappings = 1000;
  limits.max_mappings_per_client = 1000;
  MappingTable table(limits);
  for (std::uint16_t i = 0; i < 500; ++i) {
    table.Add(Candidate("10.0.0.1", static_cast<std::uint16_t>(20000 + i), static_cast<std::uint16_t>(3000 + i)));
  }
  CountingHost host;
  EXPECT_EQ(table.Check(Candidate("10.0.0.1", 80, 9000), host.Check()).refusal, "");
  EXPECT_EQ(table.Check(Candidate("10.0.0.2", 80, 3000), host.Check()).refusal, "port in use");
  EXPECT_EQ(host.reads, 0);
  limits.max_mappings = 500;
  MappingTable full(limits);
  for (const auto& [port, m] : table.ByPort()) full.Add(m);
  EXPECT_EQ(full.Check(Candidate("10.0.0.2", 3000, 9000), host.Check()).refusal, "too many mappings");
  EXPECT_EQ(host.reads, 0);
}

}  // namespace
}  // namespace vellbrook::server
