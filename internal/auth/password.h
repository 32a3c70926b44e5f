// Passwords and secrets: the password rules, Argon2id hashes in the PHC string
// form, random secrets and generated passwords, and the gates that bound how
// many 64 MiB hashes run at once.
//
//   ORV_CHECK(CheckPassword(name, password));
//   auto hash = hashPassword(password);          // waits for a slot of hashGate
//   bool ok = VerifyPassword(*hash, password);   // no gate
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvanel::auth {

inline constexpr int kMinPasswordLength = 12;
inline constexpr size_t kMaxPasswordBytes = 1024;

inline constexpr base::Kind kErrPasswordShort{"password_short",
                                              "password must be at least 12 characters", base::Category::kValidation};
inline constexpr base::Kind kErrTooManySignIns{
    "too_many_sign_ins",
    "too many sign-ins are being checked at once; try again in a few seconds", base::Category::kUnavailable};

// The hash parameters of new hashes. Stored hashes with other parameters
// keep verifying.
inline constexpr uint32_t kArgonMemoryKiB = 65536;
inline constexpr uint32_t kArgonPasses = 3;
inline constexpr uint32_t kArgonLanes = 4;
inline constexpr size_t kArgonKeyBytes = 32;
inline constexpr size_t kArgonSaltBytes = 16;

// The rules for a password chosen by a person (not for generated ones).
base::Status CheckPassword(std::string_view name, std::string_view password);

// "$argon2id$v=19$m=65536,t=3,p=4$<salt>$<key>"; fails only when the random
// source does.
base::Result<std::string> HashPassword(std::string_view password);
// False for any text that is not a usable argon2id v19 hash, never an error.
bool VerifyPassword(std::string_view hash, std::string_view password);

// n bytes from the system's random source (getrandom).
base::Status RandomBytes(void* out, size_t n);
// n random bytes in unpadded base64url: 32 give 43 characters, 6 give 8.
base::Result<std::string> randomSecret(size_t n);
// 20 characters without look-alikes (no i, l, o, I, O, 0, 1).
base::Result<std::string> RandomPassword();
// SHA-256 as 64 lower-case hex digits.
std::string hashSecret(std::string_view text);
// Equal in time that depends only on the lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Slots per gate: processors / 8, at most memory / 64 MiB, at least 2.
int HashSlots();

// A bounded number of slots; a holder releases its slot by destroying the
// Slot it was given.
class gate {
 public:
  explicit gate(int slots) : slots_(slots) {}
  gate(const gate&) = delete;
  gate& operator=(const gate&) = delete;

  class Slot {
   public:
    Slot() = default;
    explicit Slot(gate* g) : g_(g) {}
    Slot(Slot&& o) noexcept : g_(o.g_) { o.g_ = nullptr; }
    Slot& operator=(Slot&& o) noexcept;
    ~Slot() { release(); }
    void release();

   private:
    gate* g_ = nullptr;
  };

  // Takes a slot, waiting at most `wait`; kErrTooManySignIns when none frees up.
  base::Result<Slot> enter(std::chrono::steady_clock::duration wait);
  int slots() const { return slots_; }
  int busy() const;

 private:
  void leave();

  const int slots_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int used_ = 0;  // guarded by mu_
};

inline constexpr std::chrono::seconds GateWait{5};

// The two gates of the process, made when first used: password hashes and
// checks of the accounts store, and directory (LDAP) sign-ins.
gate& hashGate();
gate& LDAPGate();

// HashPassword and VerifyPassword inside a slot of hashGate.
base::Result<std::string> hashPassword(std::string_view password);
base::Result<bool> verifyPassword(std::string_view hash, std::string_view password);
// Checks against the hash of the built-in dummy password, inside a slot of
// hashGate, so an unknown name costs what a known one does. The dummy hash
// is made by the first call that needs it.
base::Result<bool> verifyDummy(std::string_view password);
const std::string& dummyHash();
// Whether the dummy hash has been made in this process yet.
bool dummyHashMade();

}  // namespace orvanel::auth
