#pragma once

// Staff members and their sign-in sessions. A session row keeps only the
// SHA-256 of its token; the token itself never reaches the store.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo/core/staff.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/staff_error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::staff {

using core::staff::Staff;

// Reads. Archived members are invisible to all of them.

// The member with that id, active or not.
Result<std::optional<Staff>> get(Db db, std::string_view id);
// Owners, then managers, then everyone else; by name without regard to case.
Result<std::vector<Staff>> list(Db db);
// The PIN hash of an active member; none otherwise.
Result<std::optional<std::string>> pin_hash(Db db, std::string_view id);
// Member id → PIN length, for members whose length is known.
Result<std::map<std::string, std::int64_t>> pin_lengths(Db db);
Result<std::int64_t> active_owner_count(Db db);
// Marks used the unused, unexpired override token with this hash for
// `permission` (its text) asked for by `staff_id`; its approver, or none
// when no token matches. Rolled back with the caller's transaction, the
// token is spent only when the action commits.
Result<std::optional<std::string>> spend_override(Tx db, std::string_view token_hash, std::string_view permission,
                                                  std::string_view staff_id, std::int64_t now);

// The member of a live session: not revoked, not yet expired (expiry is
// exclusive), member active and not archived.
Result<std::optional<Staff>> session_staff(Db db, std::string_view token_hash);

// Stores the PIN's digit count when it is 4 to 6; any other PIN writes nothing.
Result<void> set_pin_length(Tx db, std::string_view id, std::string_view pin);

// Changes, on the connection of the caller's transaction. The callers have
// validated the input and hashed the PIN.

// Appends a staff event carrying the member's record.
Result<std::int64_t> record(Tx db, const std::string& type, const Staff& member,
                            const std::optional<std::string>& actor);
Result<Staff> create(Tx db, const core::staff::NewStaffInput& input, std::string_view pin_hash,
                     const std::optional<std::string>& actor);
// A new PIN, or deactivation, revokes every session of the member. The last
// active owner can be neither demoted nor deactivated.
Result<Staff, StaffError> update(Tx db, std::string_view id, const core::staff::StaffPatch& patch,
                                 const std::optional<std::string>& new_pin_hash,
                                 const std::optional<std::string>& actor);
Result<void, StaffError> archive(Tx db, std::string_view id, const std::optional<std::string>& actor);

// Sessions. Revocation is final and keeps its first time.
// `device_id`: the paired device it was opened through (none for the hub's
// own window); revoking that device ends the session.
Result<void> create_session(Tx db, std::string_view staff_id, std::string_view token_hash,
                            std::int64_t expires_at, const std::optional<std::string>& device_id = std::nullopt);
Result<void> revoke_session(Tx db, std::string_view token_hash);
Result<void> revoke_all(Tx db, std::string_view staff_id);

}  // namespace tavlo::store::staff
