// The glasses' messages that the link's sessions send themselves: the answer to "hello",
// the pairing code and its confirmation, and "pong".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/messages.hpp"

namespace kv::link {

// `ok` and `paired` start as false, so an answer that is sent without setting them claims neither.
struct HelloAck {
  bool ok = false;
  bool paired = false;
  std::string serverName;
  uint64_t revision = 0;
};
struct PairCodeMsg {
  std::string code;
  int64_t expiresAt = 0;
};
// Carries the device's secret token. claim_pairing_code puts it into the requesting session's
// PairingChannel only after the device was saved, so the glasses never learn a token from it that
// a failed save has lost.
struct PairConfirmed {
  std::string pairId;
  std::string deviceToken;
  std::vector<std::string> lanUrls;
};
struct Pong {
  int64_t ts = 0;
  int64_t serverTs = 0;
};

}  // namespace kv::link

namespace kv::json {

template <>
struct RecordDef<kv::link::HelloAck> {
  using M = kv::link::HelloAck;
  // The tag by which the glasses tell this message from the others.
  static constexpr std::string_view type = "hello.ack";
  // The strings are the names on the wire. Renaming a C++ member changes nothing for the glasses;
  // changing a string does.
  static constexpr auto fields = std::make_tuple(required("ok", &M::ok), required("paired", &M::paired),
                                                 required("serverName", &M::serverName),
                                                 required("revision", &M::revision));
};

template <>
struct RecordDef<kv::link::PairCodeMsg> {
  using M = kv::link::PairCodeMsg;
  static constexpr std::string_view type = "pair.code";
  static constexpr auto fields = std::make_tuple(required("code", &M::code), required("expiresAt", &M::expiresAt));
};

template <>
struct RecordDef<kv::link::PairConfirmed> {
  using M = kv::link::PairConfirmed;
  static constexpr std::string_view type = "pair.confirmed";
  static constexpr auto fields = std::make_tuple(required("pairId", &M::pairId),
                                                 required("deviceToken", &M::deviceToken),
                                                 required("lanUrls", &M::lanUrls));
};

template <>
struct RecordDef<kv::link::Pong> {
  using M = kv::link::Pong;
  static constexpr std::string_view type = "pong";
  // Both times are required 64-bit integers, and `ts` has the same type as Ping::ts.
  static constexpr auto fields = std::make_tuple(required("ts", &M::ts), required("serverTs", &M::serverTs));
};

}  // namespace kv::json
