#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "tavlo/core/device.hpp"
#include "tavlo/store/error.hpp"
#include "tavlo/store/store.hpp"

namespace tavlo::store::devices {

using Row = core::device::DeviceRow;
using core::device::Device;
using core::device::DeviceKind;
using core::device::OrderMode;

// Every device not revoked, newest first.
Result<std::vector<Device>> list(Db db);
// A device that is not revoked.
Result<std::optional<Device>> get(Db db, const std::string& id);
// The unrevoked device whose bearer token hashes to `token_hash`.
Result<std::optional<Row>> by_token_hash(Db db, const std::string& token_hash);

// Refreshes last seen: at most once a minute while the address stays the
// same; a missing address never erases the stored one. No event.
Result<void> touch(Tx db, const std::string& id, const std::optional<std::string>& address);

// Pairs a new device and appends "device.paired". Returns its id.
Result<std::string> create_at_table(Tx db, const std::string& name, DeviceKind kind,
                                    const std::string& token_hash,
                                    const std::optional<std::string>& paired_by,
                                    const std::optional<std::string>& address,
                                    const std::optional<std::string>& table_id);

// Whether a row changed; appends "device.updated" when it did.
Result<bool> rename(Tx db, const std::string& id, const std::string& name,
                    const std::optional<std::string>& staff_id);

// Appends "device.updated" even when the device is missing (payload: the id).
Result<void> set_order_mode(Tx db, const std::string& id, OrderMode mode,
                            const std::optional<std::string>& staff_id);

// Binds to a table (or unbinds with none), with audit entry and event. None
// for a missing or revoked device. The kind is not checked here: the table's
// own check refuses a table for a device that is not a table tablet.
Result<std::optional<Device>> set_table(Tx db, const std::string& id,
                                        const std::optional<std::string>& table_id,
                                        const std::optional<std::string>& staff_id);

// Whether the device was revoked now, with audit entry and event.
Result<bool> revoke(Tx db, const std::string& id, const std::optional<std::string>& staff_id);

// Appends one device event; payload the device as the view finds it, or {id}.
Result<void> emit(Tx db, const std::string& type, const std::string& id,
                  const std::optional<std::string>& staff_id);

// The hub's stable id, made and stored on first use. Concurrent first
// readers all get the one id that was stored.
Result<std::string> hub_id(Tx db);

}  // namespace tavlo::store::devices
