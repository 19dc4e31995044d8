// Single-instance lock keyed by a name: the first instance of the program holds the lock
// and hears from every later start, which hands over its arguments and working folder
// and then learns that it is not the first.
//
// Here the lock is a lock file plus a Unix-domain stream socket, <dir>/<name>.lock and
// <dir>/<name>.sock, in $XDG_RUNTIME_DIR, else in /tmp/<name>-<uid> (a folder of mode
// 0700 that must belong to the user). Only connections of the same user are heard.
// A socket file left behind by an instance that is gone is taken over. The first
// instance may tell later starts about itself through <dir>/<name>.info (mode 0600),
// which lives as long as it holds the lock.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace kv::platform {

namespace fs = std::filesystem;

// What a later start hands to the first one.
struct InstanceMessage {
  std::vector<std::string> args;  // its command-line arguments
  std::string cwd;                // its working folder
  // The launcher's activation token (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID), which
  // lets the first instance raise its window under focus-stealing prevention; empty
  // when the later start had none.
  std::string activation_token;
};

// The folder for this user's runtime files of `name`: $XDG_RUNTIME_DIR when it is an
// absolute path, else <temp>/<name>-<uid>, created with mode 0700 and refused unless it
// is a real folder of this user closed to everyone else.
Result<fs::path> user_runtime_dir(const std::string& name);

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
  // Called on a later start once the running instance answers and before the message is
  // handed to it, with what that instance published (nothing when it published nothing).
  using BeforeHandOff = std::function<void(const std::optional<std::string>& running_info)>;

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
  // still starting; `delivered` tells whether it took the message; `before_hand_off` runs
  // at most once, just before the message is sent. Call once.
  Result<InstanceResult> acquire(const InstanceMessage& message, Handler on_message,
                                 BeforeHandOff before_hand_off = {});

  // As primary: what later starts are told about this instance (an opaque text, replaced
  // whole). A file of an earlier instance is removed when the lock is taken.
  Status publish_info(std::string_view info);

  // The socket file in use (after acquire).
  fs::path socket_path() const;

  // Removes the socket file (and the published information) of a primary instance at
  // once, without waiting for the listener thread: for a process that must end now (its
  // display is gone).
  void remove_socket_file();

  // Gives the lock up now: stops listening, removes the socket file and the published
  // information and releases the lock, so that the next start of the program is a first
  // instance again. Any thread; more than once is harmless.
  void release();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The payload of one hand-off: a big-endian 32-bit count of texts, then each text as a
// big-endian 32-bit length and its bytes; the first text is the working folder, the rest
// are the arguments. A non-empty activation token follows the texts as one more
// length-prefixed text; a payload without it has no token.
std::string encode_instance_message(const InstanceMessage& m);
Result<InstanceMessage> decode_instance_message(std::string_view payload);

}  // namespace kv::platform
