// Single-instance lock keyed by a name: the first instance of the program holds the lock
// and hears from every later start, which hands over its arguments and working folder
// and then learns that it is not the first.
//
// Here the lock is a lock file plus a Unix-domain stream socket, <dir>/<name>.lock and
// <dir>/<name>.sock, in $XDG_RUNTIME_DIR, else in /tmp/<name>-<uid> (a folder of mode
// 0700 that must belong to the user). Only connections of the same user are heard.
// A socket file left behind by an instance that is gone is taken over.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

// What a later start hands to the first one.
struct InstanceMessage {
  std::vector<std::string> args;  // its command-line arguments
  std::string cwd;                // its working folder
};

enum class InstanceRole {
  Primary,    // this is the first instance; the handler hears later starts
  Secondary,  // another instance holds the lock; the message was offered to it
};

struct InstanceResult {
  InstanceRole role = InstanceRole::Primary;
  bool delivered = false;  // Secondary: the first instance confirmed the message
};

class SingleInstance {
 public:
  using Handler = std::function<void(InstanceMessage)>;

  // `runtime_dir` replaces the usual folder (tests use a temporary one).
  explicit SingleInstance(std::string name, fs::path runtime_dir = {});
  // A primary instance stops listening, waits for its listener thread and removes its
  // socket file; the lock is released.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Takes the lock, or hands `message` to the instance that holds it. As primary, the
  // handler runs on a listener thread of this object, once per later start, one at a
  // time. As secondary, the running instance is tried 40 times 25 ms apart while it is
  // still starting; `delivered` tells whether it took the message. Call once.
  Result<InstanceResult> acquire(const InstanceMessage& message, Handler on_message);

  // The socket file in use (after acquire).
  fs::path socket_path() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The payload of one hand-off: a big-endian 32-bit count of texts, then each text as a
// big-endian 32-bit length and its bytes; the first text is the working folder, the rest
// are the arguments.
std::string encode_instance_message(const InstanceMessage& m);
Result<InstanceMessage> decode_instance_message(std::string_view payload);

}  // namespace kv::platform
