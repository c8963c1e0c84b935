// A credential store item held in memory, for tests that must not touch
// the real keyring: it can hold a text, have no item, be unavailable, or
// refuse writes.
#pragma once

#include <string>
#include <vector>

#include "platform/credential_store.h"

namespace palvex::testing {

class FakeCredentialEntry : public platform::CredentialEntry {
 public:
  enum class State { HasItem, NoItem, Unavailable };

  static FakeCredentialEntry holding(std::string text);
  static FakeCredentialEntry empty();
  static FakeCredentialEntry unavailable();

  platform::CredentialRead read() override;
  // Stores the text (and the store then holds an item) unless unavailable
  // or set to refuse writes.
  Status write(std::string_view secret) override;

  State state = State::NoItem;
  std::string text;
  bool refuse_writes = false;
  int reads = 0;
  std::vector<std::string> writes;  // every text a write was asked to store
};

}  // namespace palvex::testing
