// The credential commands through the real command table, with the store
// injected: a memory store, one that refuses, and one that blocks.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/commands/credential.hpp"
#include "desktop/commands/dispatch.hpp"
#include "tests/desktop/command_harness.hpp"

namespace vorn::desktop {
namespace {

using testing::AnswerLoop;
using testing::Replies;
using testing::Reply;
using testing::ok;
using testing::rejected;

// A store that refuses every operation, as a locked keyring or a missing
// secret service does.
class RefusingStore final : public shell::CredentialStore {
 public:
  // Each operation fails with its own verb (store, read, delete), so the rejection text shows
  // which one a command called.
  shell::Result<void> store(std::string_view, std::string_view, std::string_view) override {
    return shell::fail("credential store: cannot store the secret: the keyring is locked");
  }
  shell::Result<std::optional<std::string>> load(std::string_view, std::string_view) override {
    return shell::fail("credential store: cannot read the secret: the keyring is locked");
  }
  shell::Result<bool> remove(std::string_view, std::string_view) override {
    return shell::fail("credential store: cannot delete the secret: the keyring is locked");
  }
};

// A store whose reads wait until the test lets them go, as a keyring prompt does.
class BlockingStore final : public shell::CredentialStore {
 public:
  // Must be set before the first load, since waiting on a shared_future without a state is
  // undefined. Storing and removing don't wait, so another command can finish while a read is
  // held.
  std::shared_future<void> gate;
  shell::Result<void> store(std::string_view, std::string_view, std::string_view) override { return {}; }
  shell::Result<std::optional<std::string>> load(std::string_view, std::string_view) override {
    gate.wait();
    return std::optional<std::string>("after the prompt");
  }
  shell::Result<bool> remove(std::string_view, std::string_view) override { return false; }
};

// A test calls place() once with the store it wants and may dispatch after that; until then env_
// has neither state nor runtime. The runtime is declared after the registry and the answer loop,
// so it is destroyed before them.
class Credentials : public ::testing::Test {
 protected:
  // Keeps a copy in store_ first, because the next line moves the parameter away. The state has to
  // be registered before the registry is frozen and the environment is built from it.
  void place(std::shared_ptr<shell::CredentialStore> store) {
    store_ = store;
    registry_.emplace<CredentialState>(std::move(store), "com.pemtor.orlix");
    registry_.freeze();
    runtime::Runtime::Options options;
    options.keep_alive = std::chrono::milliseconds(200);
    runtime_ = std::make_unique<runtime::Runtime>(options);
    env_ = CommandEnv::from_registry(registry_, AppLink(), runtime_.get());
  }
  // Dispatch returns false for an unknown name and leaves the responder unanswered, so the
  // rejection is made here. The wait is needed because a store operation may answer after dispatch
  // has returned.
  Reply call(std::string_view name, std::string_view args) {
    Replies replies;
    shell::Responder r = replies.responder();
    if (!commands().dispatch(env_, name, Payload::parse(args), r)) r.reject(command_not_found(name));
    return replies.wait(1).at(0);
  }

  AnswerLoop loop_;
  shell::StateRegistry registry_;
  std::unique_ptr<runtime::Runtime> runtime_;
  CommandEnv env_;
  std::shared_ptr<shell::CredentialStore> store_;
};

TEST_F(Credentials, StoresReadsAndRemovesEachSecretUnderTheApplicationIdentifier) {
  auto memory = std::make_shared<shell::MemoryCredentialStore>();
  place(memory);
  ::testing::internal::CaptureStderr();
  // A secret that was never set reads as null and not as an error.
  EXPECT_EQ(call("credential_get", R"({"name":"provider-api-key"})"), ok("null"));
  // The value is JSON text, so the store receives real quotes and a real newline. The read below
  // must give back the same escaped form.
  EXPECT_EQ(call("credential_set", R"({"name":"provider-api-key","value":"sk-\"密钥\"\n1"})"), ok("null"));
  EXPECT_EQ(call("credential_set", R"({"name":"reading-sync-token","value":"t0k"})"), ok("null"));
  EXPECT_EQ(call("credential_get", R"({"name":"provider-api-key"})"), ok(R"("sk-\"密钥\"\n1")"));
  // Asks the store directly, which shows that the application identifier is the service and the
  // credential name the key under it.
  EXPECT_EQ(memory->load("com.pemtor.orlix", "reading-sync-token").value(), std::optional<std::string>("t0k"));

  // null and the empty text both remove; removing what is not there is fine.
  EXPECT_EQ(call("credential_set", R"({"name":"provider-api-key","value":null})"), ok("null"));
  // By now the token is set, so this call removes it, and the next one, with no value at all,
  // finds nothing left to remove.
  EXPECT_EQ(call("credential_set", R"({"name":"reading-sync-token","value":""})"), ok("null"));
  EXPECT_EQ(call("credential_set", R"({"name":"reading-sync-token"})"), ok("null"));
  EXPECT_EQ(call("credential_get", R"({"name":"provider-api-key"})"), ok("null"));
  EXPECT_EQ(call("credential_get", R"({"name":"reading-sync-token"})"), ok("null"));
  // The secret's text must not turn up in the log. The capture started before the first call, so
  // the whole exchange is covered.
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("t0k"), std::string::npos);
}

TEST_F(Credentials, RefusesOtherNamesAndMalformedArgumentsWithoutTouchingTheStore) {
  auto memory = std::make_shared<shell::MemoryCredentialStore>();
  place(memory);
  struct Case {
    std::string_view command;
    std::string_view args;
    Reply expected;
  };
  // Names are matched with their case. The refusal repeats "device-key" and "auth" but leaves out
  // "Provider-Api-Key", so a change to the text must keep that difference.
  const std::vector<Case> cases = {
      {"credential_get", R"({"name":"device-key"})", rejected("unknown credential name: device-key")},
      {"credential_set", R"({"name":"Provider-Api-Key","value":"x"})", rejected("unknown credential name")},
      {"credential_set", R"({"name":"auth","value":"x"})", rejected("unknown credential name: auth")},
      {"credential_get", R"({})",
       rejected("invalid args `name` for command `credential_get`: command credential_get missing required key name")},
      {"credential_set", R"({"name":"provider-api-key","value":7})",
       rejected("invalid args `value` for command `credential_set`: invalid type: integer `7`, expected a string")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(call(c.command, c.args), c.expected) << c.command << " " << c.args;
  }
  // Asked of the store itself, since the command would refuse to read "auth". Neither the refused
  // name nor the value of the wrong type left an entry.
  EXPECT_EQ(memory->load("com.pemtor.orlix", "auth").value(), std::nullopt);
  EXPECT_EQ(memory->load("com.pemtor.orlix", "provider-api-key").value(), std::nullopt);
}

TEST_F(Credentials, AStoreFailureIsTheRejectionAndNeverCarriesTheSecret) {
  place(std::make_shared<RefusingStore>());
  const Reply set = call("credential_set", R"({"name":"reading-sync-token","value":"very-secret"})");
  EXPECT_EQ(set, rejected("credential store: cannot store the secret: the keyring is locked"));
  EXPECT_EQ(set.text.find("very-secret"), std::string::npos);
  EXPECT_EQ(call("credential_get", R"({"name":"reading-sync-token"})"),
            rejected("credential store: cannot read the secret: the keyring is locked"));
  // The deletion text proves that a null value goes to remove and not to store.
  EXPECT_EQ(call("credential_set", R"({"name":"reading-sync-token","value":null})"),
            rejected("credential store: cannot delete the secret: the keyring is locked"));
}

TEST_F(Credentials, AWaitingKeyringNeverHoldsTheCallingThread) {
  auto blocking = std::make_shared<BlockingStore>();
  std::promise<void> release;
  // The gate is set before place(), so no load can run without one. The promise outlives both
  // calls and is fulfilled once, below.
  blocking->gate = release.get_future().share();
  place(blocking);

  Replies replies;
  // The dispatch returns while the store still waits ...
  ASSERT_TRUE(commands().dispatch(env_, "credential_get", Payload::parse(R"({"name":"provider-api-key"})"),
                                  replies.responder("get")));
  // ... and a later call is answered meanwhile.
  ASSERT_TRUE(commands().dispatch(env_, "credential_set",
                                  Payload::parse(R"({"name":"reading-sync-token","value":"x"})"),
                                  replies.responder("set")));
  // The read was dispatched first, yet the first answer is the one to "set". Had the read held the
  // calling thread, the second dispatch would not have been reached.
  EXPECT_EQ(replies.tags(1), (std::vector<std::string>{"set"}));
  release.set_value();
  // Answers are kept in order of arrival, so index 1 is the read that was released last. Its text
  // is a JSON string, quotes included.
  EXPECT_EQ(replies.wait(2).at(1), ok(R"("after the prompt")"));
}

TEST(CredentialState, AMissingStateIsReportedAsTheDispatcherDoes) {
  testing::Harness h;  // an AppState only
  // No CredentialState was registered, so the lookup of the state fails and the command's own work
  // is not reached.
  EXPECT_EQ(h.call("credential_get", R"({"name":"provider-api-key"})"),
            rejected("state not managed for field `state` on command `credential_get`. You must call `.manage()` "
                     "before using this command"));
}

}  // namespace
}  // namespace vorn::desktop
