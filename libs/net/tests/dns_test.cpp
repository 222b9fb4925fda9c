/*
 * Checks the DNS message code from both sides: packets built byte by byte are parsed, and messages
 * built from records are encoded and parsed back. Further tests cover malformed packets, the limit
 * on compression pointers, record data and name helpers. header, label and operator+ put the raw
 * packets together. The header takes 12 bytes, so the first name starts at offset 12, the target
 * of the many pointers written as 0xC0, 12.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tavlo/net/dns.hpp"

namespace tavlo::net::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ID and flags stay zero, followed by the question and answer counts, high byte first, and zero
// for the authority and additional counts.
Bytes header(std::uint16_t qd, std::uint16_t an = 0) {
    return {0, 0, 0, 0, static_cast<std::uint8_t>(qd >> 8), static_cast<std::uint8_t>(qd), static_cast<std::uint8_t>(an >> 8),
            static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A length byte and then the text. The zero byte that ends a name is not included, so callers add
// Bytes{0} or a pointer.
Bytes label(const std::string& s) {
    Bytes out{static_cast<std::uint8_t>(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

// What follows the name in a question: type 12 (PTR) and class 1 (IN).
const Bytes kPtrAny = {0, 12, 0, 1};

TEST(Dns, ReadsAQuestionWithACompressedKnownAnswer) {
    // Question "_tavlo._tcp.local." PTR (QU), answer: PTR whose owner and
    // target point back into the question.
    Bytes p = header(1, 1) + label("_tavlo") + label("_tcp") + label("local") + Bytes{0} + Bytes{0, 12, 0x80, 1};
    // The owner is a pointer to offset 12. Then come type 12, class 1, the TTL 0x1194 = 4500 and
    // the data length 7: five bytes for the label "Casa" and two for the pointer.
    p = p + Bytes{0xC0, 12} + Bytes{0, 12, 0, 1, 0, 0, 0x11, 0x94, 0, 7} + label("Casa") + Bytes{0xC0, 12};
    auto m = parse(p);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->questions.size(), 1u);
    EXPECT_EQ(m->questions[0].name, (Name{"_tavlo", "_tcp", "local"}));
    // The class field was 0x8001. Its top bit is the multicast DNS wish for a unicast reply, which
    // parse splits off to leave class 1.
    EXPECT_TRUE(m->questions[0].unicast);
    EXPECT_EQ(m->questions[0].klass, kClassIn);
    ASSERT_EQ(m->answers.size(), 1u);
    EXPECT_EQ(m->answers[0].ttl, 4500u);
    // ptr_data has no packet to point into, so equality shows that parse expanded the pointer
    // inside the record data.
    EXPECT_EQ(m->answers[0].rdata, ptr_data({"Casa", "_tavlo", "_tcp", "local"}));
}

TEST(Dns, WrittenMessagesReadBack) {
    Message m;
    m.flags = kFlagResponse | kFlagAuthoritative;
    m.answers.push_back(Record{{"_tavlo", "_tcp", "local"}, kTypePtr, kClassIn, false, 4500,
                               ptr_data({"Casa Norte (0c1d2e3f)", "_tavlo", "_tcp", "local"})});
    m.answers.push_back(Record{{"Casa Norte (0c1d2e3f)", "_tavlo", "_tcp", "local"}, kTypeSrv, kClassIn, true, 120,
                               srv_data(0, 0, 7420, {"tavlo-0c1d2e3f", "local"})});
    m.answers.push_back(Record{{"Casa Norte (0c1d2e3f)", "_tavlo", "_tcp", "local"}, kTypeTxt, kClassIn, true, 4500,
                               txt_data({"v=1", "name=Casa Norte"})});
    m.additionals.push_back(Record{{"tavlo-0c1d2e3f", "local"}, kTypeA, kClassIn, true, 120,
                                   a_data(boost::asio::ip::make_address_v4("10.0.0.7"))});
    auto bytes = encode(m);
    ASSERT_TRUE(bytes);
    auto back = parse(*bytes);
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->is_response());
    ASSERT_EQ(back->answers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(back->answers[i].same_data(m.answers[i])) << i;
        EXPECT_EQ(back->answers[i].cache_flush, m.answers[i].cache_flush);
    }
    // Each TXT string carries its length in front: 3 for "v=1" and 15 for "name=Casa Norte".
    EXPECT_EQ(back->answers[2].rdata, (Bytes{3, 'v', '=', '1', 15, 'n', 'a', 'm', 'e', '=', 'C', 'a', 's', 'a', ' ',
                                             'N', 'o', 'r', 't', 'e'}));
    ASSERT_EQ(back->additionals.size(), 1u);
    EXPECT_EQ(back->additionals[0].rdata, (Bytes{10, 0, 0, 7}));
}

TEST(Dns, MalformedPacketsAreRefused) {
    const std::string long_label(64, 'x');
    Bytes too_long_name = header(1);
    // Each label is legal alone, but five of them take 5 * 61 bytes plus the final zero, 306 in
    // all.
    for (int i = 0; i < 5; ++i) too_long_name = too_long_name + label(std::string(60, 'a'));
    too_long_name = too_long_name + Bytes{0} + kPtrAny;

    // Some cases depend on exact offsets. The forward pointer sits at 12 and aims at 18, where a
    // well-formed name does stand, so its direction is the only fault. In the loop, the first
    // name's pointer leads to 20 and the one at 20 leads back to 12. The PTR record declares 2
    // bytes of data while its target needs 4, and the SRV record declares 3 of the 6 bytes that
    // come before a target.
    const std::vector<std::pair<std::string, Bytes>> cases = {
        {"empty", {}},
        {"short header", {0, 0, 0, 0, 0, 1}},
        {"question missing", header(1)},
        {"name without its end", header(1) + label("local")},
        {"label runs past the end", header(1) + Bytes{10, 'a', 'b'}},
        {"type cut short", header(1) + label("local") + Bytes{0, 0}},
        {"label over 63 bytes", header(1) + Bytes{64} + Bytes(64, 'x') + Bytes{0} + kPtrAny},
        {"reserved label type", header(1) + Bytes{0x40, 0} + kPtrAny},
        {"name over 255 bytes", too_long_name},
        {"pointer to itself", header(1) + Bytes{0xC0, 12} + kPtrAny},
        {"pointer forward", header(1) + Bytes{0xC0, 18} + kPtrAny + label("x") + Bytes{0}},
        {"pointer loop", header(2) + label("a") + Bytes{0xC0, 20} + kPtrAny + Bytes{0xC0, 12} + kPtrAny},
        {"pointer cut short", header(1) + Bytes{0xC0}},
        {"counts beyond the packet", header(0xFFFF, 0xFFFF)},
        {"record data past the end",
         header(0, 1) + label("a") + Bytes{0} + Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 9, 1, 2, 3}},
        {"PTR target past its data",
         header(0, 1) + label("a") + Bytes{0} + Bytes{0, 12, 0, 1, 0, 0, 0, 1, 0, 2} + label("bb") + Bytes{0}},
        {"SRV shorter than its fixed part", header(0, 1) + label("a") + Bytes{0} + Bytes{0, 33, 0, 1, 0, 0, 0, 1, 0, 3, 0, 0, 0}},
    };
    for (const auto& [name, packet] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(parse(packet).has_value());
    }
}

// Two answers: an unknown record whose data holds a chain of `chain`
// pointers, each to the one before it (the first to the owner name "a"),
// and a record named by a pointer to the last of them.
Bytes pointer_chain(int chain) {
    // Header 12, owner name 3 ("a" with its length and the final zero), then 10 for type, class,
    // TTL and data length: the data starts at 25.
    const std::size_t data_at = 12 + 3 + 10;
    Bytes p = header(0, 2) + label("a") + Bytes{0} + Bytes{0, 99, 0, 1, 0, 0, 0, 1} +
              Bytes{static_cast<std::uint8_t>(chain * 2 >> 8), static_cast<std::uint8_t>(chain * 2)};
    // The two top bits mark a pointer and the other 14 hold the offset; the shift binds tighter
    // than the or.
    auto pointer = [](std::size_t to) { return Bytes{static_cast<std::uint8_t>(0xC0 | to >> 8), static_cast<std::uint8_t>(to)}; };
    // With a chain of 3 the pointers stand at 25, 27 and 29 and lead to 12, 25 and 27; the second
    // record's name then points to 29. Each leads backwards, so only the limit can refuse the
    // name.
    for (int k = 0; k < chain; ++k) p = p + pointer(k == 0 ? 12 : data_at + 2 * (k - 1));
    return p + pointer(data_at + 2 * (chain - 1)) + Bytes{0, 1, 0, 1, 0, 0, 0, 1, 0, 0};
}

TEST(Dns, APointerChainIsFollowedUpToItsLimit) {
    // The second record's own name adds one pointer, so a chain of kMaxPointers - 1 takes exactly
    // kMaxPointers jumps.
    auto at_limit = parse(pointer_chain(kMaxPointers - 1));
    ASSERT_TRUE(at_limit);
    ASSERT_EQ(at_limit->answers.size(), 2u);
    EXPECT_EQ(at_limit->answers[1].name, (Name{"a"}));
    EXPECT_FALSE(parse(pointer_chain(kMaxPointers)));
}

TEST(Dns, RecordDataReadsBack) {
    const Record ptr{{"_tavlo", "_tcp", "local"}, kTypePtr, kClassIn, false, 1, ptr_data({"Casa", "_tavlo", "_tcp", "local"})};
    EXPECT_EQ(ptr_target(ptr), (Name{"Casa", "_tavlo", "_tcp", "local"}));
    const Record srv{{"Casa"}, kTypeSrv, kClassIn, true, 1, srv_data(1, 2, 7420, {"tavlo-1", "local"})};
    auto s = srv_target(srv);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->priority, 1);
    EXPECT_EQ(s->weight, 2);
    EXPECT_EQ(s->port, 7420);
    EXPECT_EQ(s->target, (Name{"tavlo-1", "local"}));
    // Each reader refuses a record of the other type, whatever its data holds.
    EXPECT_FALSE(ptr_target(srv));
    EXPECT_FALSE(srv_target(ptr));
    Record cut = srv;
    // Priority, weight and port take 6 bytes, so 5 cannot hold even the fixed part.
    cut.rdata.resize(5);
    EXPECT_FALSE(srv_target(cut));

    // The empty string in the middle is a lone zero length byte; it must neither vanish nor end
    // the list.
    EXPECT_EQ(txt_strings(txt_data({"v=1", "", "name=Casa"})), (std::vector<std::string>{"v=1", "", "name=Casa"}));
    // A string that runs past the end ends the list; what came before stays.
    EXPECT_EQ(txt_strings(Bytes{3, 'v', '=', '1', 9, 'n', 'a'}), (std::vector<std::string>{"v=1"}));
    EXPECT_TRUE(txt_strings({}).empty());
    EXPECT_EQ(dotted({"Casa", "local"}), "Casa.local.");
    EXPECT_EQ(dotted({}), "");
}

TEST(Dns, NamesThatCannotBeWrittenAreRefused) {
    Message m;
    m.questions.push_back(Question{{std::string(64, 'x'), "local"}, kTypeA, kClassIn, false});
    EXPECT_FALSE(encode(m));
    // An empty label would be written as the zero byte that ends a name, cutting off "local".
    m.questions[0].name = {"", "local"};
    EXPECT_FALSE(encode(m));
    // With length bytes and the final zero, five labels of 60 need 306 bytes, over the limit of
    // 255, while four of 62 need 253.
    EXPECT_FALSE(writable(Name(5, std::string(60, 'a'))));
    EXPECT_TRUE(writable(Name(4, std::string(62, 'a'))));
}

TEST(Dns, NamesCompareWithoutCaseAndCutAtCharacterBoundaries) {
    // The trailing dot adds no empty label, so split gives three labels here.
    EXPECT_TRUE(same_name({"_TAVLO", "_tcp", "Local"}, split("_tavlo._tcp.local.")));
    EXPECT_FALSE(same_name({"_tavlo", "_tcp"}, split("_tavlo._tcp.local.")));
    EXPECT_EQ(split("tavlo-1.local."), (Name{"tavlo-1", "local"}));
    EXPECT_EQ(cut_utf8("abc", 63), "abc");
    // 62 ASCII bytes and then a two-byte "ñ": cutting at 63 would split it.
    const std::string text = std::string(62, 'a') + "\xC3\xB1" + "b";
    EXPECT_EQ(cut_utf8(text, 63), std::string(62, 'a'));
    // At 64 the two-byte character just fits, 62 + 2, and only the "b" is dropped.
    EXPECT_EQ(cut_utf8(text, 64), std::string(62, 'a') + "\xC3\xB1");
}

}  // namespace
}  // namespace tavlo::net::dns
