/*
 * Mimics a keyring item with a small state machine: reads report the current state, and a
 * successful write turns any usable state into one that holds the text. Calls are counted or
 * logged even when they fail.
 */
#include "fakes/fake_credential_entry.h"

namespace palvex::testing {

FakeCredentialEntry FakeCredentialEntry::holding(std::string text) {
  FakeCredentialEntry entry;
  entry.state = State::HasItem;
  entry.text = std::move(text);
  return entry;
}

FakeCredentialEntry FakeCredentialEntry::empty() { return FakeCredentialEntry(); }

FakeCredentialEntry FakeCredentialEntry::unavailable() {
  FakeCredentialEntry entry;
  entry.state = State::Unavailable;
  return entry;
}

platform::CredentialRead FakeCredentialEntry::read() {
  ++reads;
  using Outcome = platform::CredentialRead::Outcome;
  switch (state) {
    case State::HasItem: return {Outcome::Found, text, {}};
    case State::NoItem: return {Outcome::NoItem, {}, {}};
    case State::Unavailable: break;
  }
  return {Outcome::Unavailable, {}, "fake store is unavailable"};
}

// The attempt is logged before the checks, so refused texts appear in writes too. A refusal leaves
// state and text unchanged.
Status FakeCredentialEntry::write(std::string_view secret) {
  writes.emplace_back(secret);
  if (state == State::Unavailable) return new_app_error("fake store is unavailable");
  if (refuse_writes) return new_app_error("fake store refused the write");
  state = State::HasItem;
  text = std::string(secret);
  return ok_status();
}

}  // namespace palvex::testing
