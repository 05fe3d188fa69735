/*
 * Runs a secret store against a keyring held in memory and checks when a value comes from the
 * keyring and when from the store's own memory copy. The first test plays short scripts of steps:
 * small helper functions build the steps, and one loop carries them out either through the store
 * or straight on the fake keyring, which the test can still reach after the store has taken
 * ownership. The second compares the store with a plain memory store while the keyring refuses
 * everything. The third runs threads against a keyring that refuses half the keys, so both paths
 * are used at the same time.
 */
#include "bridge/keychain_secret_store.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The values here are made-up fixtures, but the tests still compare them without printing them, as
// every test of a secret does.

namespace olvex::app {
namespace {

// A keyring in memory whose reads, writes and removes can each be made to fail.
class FakeKeyring final : public KeyringBackend {
public:
    // All flags start false, so an empty Faults{} describes a keyring that works again. The
    // scripts use that to end a failure in mid-case.
    struct Faults {
        bool reads = false;
        bool writes = false;
        bool removes = false;
    };

    // Replaces the whole set instead of adding to it: after {.writes = true}, setting {.reads =
    // true} makes reads fail and lets writes through again.
    void setFaults(Faults faults) {
        std::lock_guard lock(mutex_);
        faults_ = faults;
    }
    // Ignores the faults, so an item can appear or change while the keyring is refusing the
    // store's own writes.
    void plant(const QString& account, const QByteArray& data) {
        std::lock_guard lock(mutex_);
        items_[account] = data;
    }
    // Also ignores the faults, so a test can see what the keyring really holds while reads fail. A
    // missing item gives nullopt, which differs from an item holding zero bytes.
    [[nodiscard]] std::optional<QByteArray> item(const QString& account) {
        std::lock_guard lock(mutex_);
        const auto it = items_.find(account);
        if (it == items_.end()) return std::nullopt;
        return it->second;
    }

    // The fault is checked before the lookup, so a failing read says failed even for an account
    // that does not exist. The store therefore cannot tell from it whether there is an item.
    KeyringRead read(const QString& account) override {
        std::lock_guard lock(mutex_);
        if (faults_.reads) return {KeyringStatus::failed, {}};
        const auto it = items_.find(account);
        if (it == items_.end()) return {KeyringStatus::notFound, {}};
        return {KeyringStatus::ok, it->second};
    }
    // A refused write leaves an earlier item as it was. That is how a case ends up with "old" in
    // the keyring while the store has been given "new".
    KeyringStatus write(const QString& account, const QByteArray& data) override {
        std::lock_guard lock(mutex_);
        if (faults_.writes) return KeyringStatus::failed;
        items_[account] = data;
        return KeyringStatus::ok;
    }
    // A map's erase returns 0 or 1, which separates a removed item from one that was not there. A
    // refused remove returns before the erase and keeps the item.
    KeyringStatus remove(const QString& account) override {
        std::lock_guard lock(mutex_);
        if (faults_.removes) return KeyringStatus::failed;
        return items_.erase(account) == 1 ? KeyringStatus::ok : KeyringStatus::notFound;
    }

private:
    // Guards both the faults and the items. Each public method takes it once and calls no other
    // method that locks, which matters because a std::mutex must not be locked twice by one
    // thread.
    std::mutex mutex_;
    Faults faults_;
    std::map<QString, QByteArray> items_;
};

// One step of a case, against the store or straight at the fake keyring.
struct Step {
    enum class Op {
        faults,         // the keyring fails from now on as `faults` says
        plant,          // the keyring holds `bytes` under `key`, put there by someone else
        write,          // store.write(key, text)
        remove,         // store.remove(key)
        read,           // store.read(key) is `text` (absent when nullopt)
        keyringHolds,   // the keyring's item under `key` is `bytes` (none when nullopt)
    };
    Op op;
    const char* key = "";
    // A write step dereferences this, so it must be set there. In a read step nullopt is a real
    // expectation: the store has no value for the key.
    std::optional<QString> text{};
    // A plant step dereferences this, so it must be set there. In a keyringHolds step nullopt
    // means the keyring must have no such item.
    std::optional<QByteArray> bytes{};
    FakeKeyring::Faults faults{};
};

Step faults(FakeKeyring::Faults f) { return {Step::Op::faults, "", {}, {}, f}; }
// A literal passed here converts to QByteArray up to its first NUL. Bytes with a NUL inside need
// the constructor that takes a length, as the byte-order mark case does with 3 + 3 = 6 bytes.
Step plant(const char* key, QByteArray bytes) { return {Step::Op::plant, key, {}, std::move(bytes)}; }
Step write(const char* key, const char* text) { return {Step::Op::write, key, QString::fromUtf8(text)}; }
Step remove(const char* key) { return {Step::Op::remove, key}; }
Step reads(const char* key, std::optional<QString> text) { return {Step::Op::read, key, std::move(text)}; }
Step holds(const char* key, std::optional<QByteArray> bytes) {
    return {Step::Op::keyringHolds, key, {}, std::move(bytes)};
}

// Two keys of the same site that differ in their last part, so a store that mixed up the secrets
// of one site would be noticed.
constexpr const char* pw = "site.7.password";
constexpr const char* key = "site.7.private_key";

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

struct Case {
    std::string_view name;
    std::vector<Step> steps;
};

// Each case is a script whose steps build on one another, so their order matters. For example: the
// keyring holds "old", writes start to fail, the store writes "new". The keyring must still hold
// "old", yet the store must read "new". Once a later write is accepted, the keyring is followed
// again, even when someone else changes the item.
TEST(KeychainSecretStore, FollowsTheKeyringAndKeepsWhatItRefusesInMemory) {
    const Case cases[] = {
        {"a refused write is read back from memory; after remove it is gone",
         {faults({.writes = true}), write(pw, "hunter2"), holds(pw, std::nullopt), reads(pw, text("hunter2")),
          remove(pw), reads(pw, std::nullopt)}},
        {"an accepted write goes to the keyring as UTF-8 and is read from there",
         {write(pw, "pässwörd €"), holds(pw, QByteArray("p\xc3\xa4ssw\xc3\xb6rd \xe2\x82\xac")),
          reads(pw, text("pässwörd €")), remove(pw), holds(pw, std::nullopt), reads(pw, std::nullopt)}},
        {"the keyring's item wins over an older memory copy of the same key",
         {faults({.writes = true}), write(pw, "old"), faults({}), write(pw, "new"), reads(pw, text("new"))}},
        {"what this run wrote to memory wins over an item in the keyring",
         {faults({.writes = true}), write(pw, "in memory"), plant(pw, "in keyring"), reads(pw, text("in memory"))}},
        {"an empty item is a value, not a miss", {plant(pw, ""), reads(pw, text(""))}},
        {"a refused write over an older keyring item reads the new value, not the old one",
         {plant(pw, "old"), faults({.writes = true}), write(pw, "new"), holds(pw, QByteArray("old")),
          reads(pw, text("new"))}},
        {"a refused delete over an older keyring item reads absent until the key is written again",
         {plant(pw, "old"), faults({.removes = true}), remove(pw), holds(pw, QByteArray("old")),
          reads(pw, std::nullopt), reads(key, std::nullopt), faults({.writes = true}), write(pw, "next"),
          reads(pw, text("next")), faults({}), write(pw, "last"), reads(pw, text("last"))}},
        {"a refused write followed by an accepted one reads the keyring again",
         {plant(pw, "old"), faults({.writes = true}), write(pw, "refused"), faults({}), write(pw, "accepted"),
          holds(pw, QByteArray("accepted")), reads(pw, text("accepted")), plant(pw, "someone else's"),
          reads(pw, text("someone else's"))}},
        {"an accepted delete after a refused one reads the keyring again",
         {plant(pw, "old"), faults({.removes = true}), remove(pw), faults({}), remove(pw), holds(pw, std::nullopt),
          plant(pw, "someone else's"), reads(pw, text("someone else's"))}},
        {"a failing read falls back to memory",
         {faults({.writes = true}), write(pw, "in memory"), plant(pw, "in keyring"), faults({.reads = true}),
          reads(pw, text("in memory"))}},
        {"a failing read with nothing in memory is absent",
         {plant(pw, "in keyring"), faults({.reads = true}), reads(pw, std::nullopt)}},
        {"an item that is not UTF-8 reads as the memory copy",
         {faults({.writes = true}), write(pw, "in memory"), plant(pw, "\xff\xfe"), reads(pw, text("in memory"))}},
        {"an item that is not UTF-8 with nothing in memory is absent",
         {plant(pw, "abc\xff"), reads(pw, std::nullopt)}},
        {"a sequence cut off at the end is not UTF-8", {plant(pw, "caf\xc3"), reads(pw, std::nullopt)}},
        {"an overlong sequence is not UTF-8", {plant(pw, "\xc0\xaf"), reads(pw, std::nullopt)}},
        {"an encoded surrogate is not UTF-8", {plant(pw, "\xed\xa0\x80"), reads(pw, std::nullopt)}},
        {"a leading byte-order mark and a NUL are part of the value",
         {plant(pw, QByteArray("\xef\xbb\xbf" "a\0b", 6)), reads(pw, QString(QChar(0xfeff)) + QString("a") + QChar(0) + "b")}},
        {"a refused delete still drops the memory copy",
         {faults({.writes = true, .removes = true}), write(pw, "in memory"), remove(pw), reads(pw, std::nullopt)}},
        {"a refused delete hides the keyring's item for the rest of the run",
         {write(pw, "in keyring"), faults({.removes = true}), remove(pw), holds(pw, QByteArray("in keyring")),
          reads(pw, std::nullopt)}},
        {"removing a key stored nowhere is silent and touches no other key",
         {write(key, "key text"), remove(pw), reads(pw, std::nullopt), reads(key, text("key text")),
          holds(key, QByteArray("key text"))}},
        {"keys are kept apart in memory too",
         {faults({.writes = true}), write(pw, "one"), write(key, "two"), remove(pw), reads(pw, std::nullopt),
          reads(key, text("two"))}},
    };
    // Each case gets a new keyring and a new store, so no fault, item or memory copy carries over
    // to the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_unique<FakeKeyring>();
        // The reference is taken before the move. Moving a unique_ptr hands over ownership without
        // moving the object, so the reference keeps pointing at the keyring the store now uses.
        FakeKeyring& keyring = *backend;
        KeychainSecretStore store(std::move(backend));
        int index = 0;
        for (const Step& step : c.steps) {
            // Values are not printed, so this number, counted from 0, is what tells which step of
            // the script failed.
            SCOPED_TRACE("step " + std::to_string(index++));
            const QString k = QString::fromLatin1(step.key);
            switch (step.op) {
            case Step::Op::faults: keyring.setFaults(step.faults); break;
            case Step::Op::plant: keyring.plant(k, *step.bytes); break;
            case Step::Op::write: store.write(k, *step.text); break;
            case Step::Op::remove: store.remove(k); break;
            // Compares optionals, so an absent value and an empty text are different results.
            // EXPECT_TRUE reports just the expression and false, where EXPECT_EQ would print both
            // secrets.
            case Step::Op::read: EXPECT_TRUE(store.read(k) == step.text); break;
            case Step::Op::keyringHolds: EXPECT_TRUE(keyring.item(k) == step.bytes); break;
            }
        }
    }
}

// With a keyring that refuses everything, the store must be a MemorySecretStore in all but name:
// the same operations give the same reads.
TEST(KeychainSecretStore, WithAKeyringThatFailsEverythingActsAsMemory) {
    auto backend = std::make_unique<FakeKeyring>();
    // The faults are set before the store takes the keyring and never change, so not one value can
    // reach the keyring and whatever the store reads back comes from its memory.
    backend->setFaults({.reads = true, .writes = true, .removes = true});
    KeychainSecretStore store(std::move(backend));
    MemorySecretStore memory;

    const QString keys[] = {"site.1.password", "site.1.passphrase", "site.2.password"};
    // The empty text is included because it must read back as a present value, not as a missing
    // one.
    const QString values[] = {"", "a", "b c", "ü"};
    // The key repeats every 3 steps, the value every 4 and the operation every 5. These share no
    // factor, so 60 steps meet each combination exactly once. Step 3, for example, writes "ü" to
    // the first key, and step 4 removes the second key, which has not been written yet.
    for (int i = 0; i < 60; ++i) {
        SCOPED_TRACE("operation " + std::to_string(i));
        const QString& k = keys[(i * 7) % 3];
        switch (i % 5) {
        case 0:
        case 3: {
            const QString& v = values[i % 4];
            store.write(k, v);
            memory.write(k, v);
            break;
        }
        case 4:
            store.remove(k);
            memory.remove(k);
            break;
        // Remainders 1 and 2 change nothing. They compare the two stores once more, so a read that
        // altered the store would be noticed.
        default: break;
        }
        // Compares all three keys and not just the one used, so a write or remove that also
        // touched another key is caught.
        for (const QString& any : keys) EXPECT_TRUE(store.read(any) == memory.read(any));
    }
}

// Several threads at once, each on its own keys, half of which the keyring refuses: every thread
// reads back exactly what it wrote (the sanitizer builds also watch the memory copy's lock).
TEST(KeychainSecretStore, ThreadsOnTheirOwnKeysSeeTheirOwnValues) {
    // Refuses writes by the end of the key: a passphrase has to live in the store's memory copy,
    // while a password goes to the keyring. Reads and removes are passed on and do not fail, so
    // for a passphrase the keyring answers notFound.
    class SplitKeyring final : public KeyringBackend {
    public:
        KeyringRead read(const QString& account) override { return keyring_.read(account); }
        KeyringStatus write(const QString& account, const QByteArray& data) override {
            if (account.endsWith(QLatin1String(".passphrase"))) return KeyringStatus::failed;
            return keyring_.write(account, data);
        }
        KeyringStatus remove(const QString& account) override { return keyring_.remove(account); }

    private:
        FakeKeyring keyring_;
    };
    KeychainSecretStore store(std::make_unique<SplitKeyring>());

    constexpr int threadCount = 8;
    constexpr int rounds = 50;
    // One counter per thread, all created before the threads start. The vector never grows and no
    // two threads touch the same element, so no lock is needed.
    std::vector<int> mismatches(threadCount, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        // The thread number is captured by value because the loop changes it while the threads
        // run. The constant rounds needs no capture.
        threads.emplace_back([&store, &mismatches, t] {
            const QString site = QStringLiteral("site.%1").arg(t);
            const QString keys[] = {site + ".password", site + ".passphrase"};
            for (int round = 0; round < rounds; ++round) {
                for (const QString& k : keys) {
                    // The value names its key and round, such as "site.3.password/12", so one from
                    // another thread, another key or an earlier round counts as a mismatch.
                    const QString value = QStringLiteral("%1/%2").arg(k).arg(round);
                    store.write(k, value);
                    if (store.read(k) != value) ++mismatches[t];
                    // Removes in rounds 0, 3, 6 and so on up to 48. The next round writes the same
                    // key again, so a removal must not hide later values.
                    if (round % 3 == 0) {
                        store.remove(k);
                        if (store.read(k).has_value()) ++mismatches[t];
                    }
                }
            }
        });
    }
    // The counters may be read only after the joins, which also keep the store and the vector
    // alive for as long as a thread uses them.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < threadCount; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace olvex::app
