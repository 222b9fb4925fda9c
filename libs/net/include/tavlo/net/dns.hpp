#pragma once

// The DNS message format as multicast DNS uses it, for the hub's responder
// and the station's browser: reading a packet from the network (every length
// checked, compression pointers followed only backwards and at most 64 of
// them, so a hostile packet can neither run past its end nor loop) and
// writing messages (names uncompressed).

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo::net::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;
// In a question: a unicast answer is asked for; in a record: cache flush.
inline constexpr std::uint16_t kTopBit = 0x8000;
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // on the wire, with the length bytes and the root
inline constexpr int kMaxPointers = 64;       // compression pointers followed in one name

// A domain name as its labels, without the root.
using Name = std::vector<std::string>;

// Labels of a dotted name such as "_tavlo._tcp.local." (no escapes; the
// trailing dot is optional). Empty labels are dropped.
Name split(std::string_view dotted);
// The labels joined by dots, with the trailing dot; "" for the root.
std::string dotted(const Name& name);
// Whether `encode` can write the name: labels of 1 to 63 bytes, at most 255
// bytes on the wire.
bool writable(const Name& name);
// ASCII case-insensitive, as DNS compares names.
bool same_name(const Name& a, const Name& b);
// The text at most `max` bytes long, cut at a UTF-8 character boundary.
std::string cut_utf8(std::string_view text, std::size_t max);

struct Question {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = 0;  // without the unicast-response bit
    bool unicast = false;
};

struct Record {
    Name name;
    std::uint16_t type = 0;
    std::uint16_t klass = kClassIn;  // without the cache-flush bit
    bool cache_flush = false;
    std::uint32_t ttl = 0;
    // For PTR and SRV the names inside are written out uncompressed, so that
    // two records compare by their bytes.
    std::vector<std::uint8_t> rdata;

    bool same_data(const Record& other) const;  // name, type, class and rdata
};

struct Message {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & kFlagResponse) != 0; }
};

// Nothing when the packet is malformed: truncated, a label over 63 bytes, a
// name over 255 bytes, a pointer that does not lead strictly backwards (to
// before the run of labels that holds it), more than 64 pointers in a name,
// a record whose data runs past its length, a PTR or SRV whose name does not
// end exactly at the end of its data.
std::optional<Message> parse(std::span<const std::uint8_t> packet);

// The packet; nothing when a name has a label over 63 bytes, an empty label
// or is longer than 255 bytes, or when a section has over 65535 entries.
std::optional<std::vector<std::uint8_t>> encode(const Message& message);

// Record data of the kinds the responder writes.
std::vector<std::uint8_t> ptr_data(const Name& target);
std::vector<std::uint8_t> srv_data(std::uint16_t priority, std::uint16_t weight, std::uint16_t port, const Name& target);
// One length-prefixed string per entry; an empty list is one empty string.
// Each entry must be at most 255 bytes (checked by the caller).
std::vector<std::uint8_t> txt_data(const std::vector<std::string>& entries);
std::vector<std::uint8_t> a_data(const boost::asio::ip::address_v4& address);

// What a read record's data holds (`parse` has already checked PTR and SRV
// data; nothing when the record is of another type or its data is not so).
std::optional<Name> ptr_target(const Record& r);
struct Srv {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    Name target;
};
std::optional<Srv> srv_target(const Record& r);
// The character strings of TXT data, up to the first that runs past its end.
std::vector<std::string> txt_strings(std::span<const std::uint8_t> data);

}  // namespace tavlo::net::dns
