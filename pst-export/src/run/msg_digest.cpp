// The digest of a .msg model, the export's proof that a .msg entry reads back
// as the model that was written.
#include <cstdint>

#include "kelvane/pst-export/run/read_back.hpp"
#include "kelvane/pst-reader/file/sha256.hpp"

namespace kelvane {
namespace {

// Least significant byte first whatever the host's byte order, so equal models give equal digests
// on every machine.
void feed_u64(Sha256& sha, uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    sha.update(b);
}

void feed_u32(Sha256& sha, uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    sha.update(b);
}

// The length goes first so that boundaries count: "ab", "c" and "a", "bc" feed different streams.
void feed_bytes(Sha256& sha, const MsgBytes& bytes) {
    feed_u64(sha, bytes.size());
    sha.update(bytes);
}

// Properties are fed in the order they are stored, so the same properties in another order give
// another digest.
void hash_properties(Sha256& sha, const std::vector<MsgProperty>& properties) {
    feed_u64(sha, properties.size());
    for (const MsgProperty& p : properties) {
        feed_u32(sha, p.tag());
        if (p.is_multi_valued()) {
            const std::vector<MsgBytes>& values = p.multi();
            // The complemented count sets a list apart from a single value, whose byte length
            // stands in the same place: two values feed 0xFFFFFFFFFFFFFFFD, a length no real value
            // reaches.
            feed_u64(sha, ~static_cast<uint64_t>(values.size()));
            for (const MsgBytes& v : values) feed_bytes(sha, v);
        } else {
            feed_bytes(sha, p.single());
        }
    }
}

// Properties, recipients and attachments of one level. Attached messages are
// walked with an explicit stack; the stream is the same as the recursive
// definition's (each attachment's properties, then its attached message).
void hash_msg_model_fields(Sha256& sha, const MsgMessage& top) {
    struct Frame {
        const MsgMessage* message;
        size_t next_attachment;  // SIZE_MAX: the message's own fields not hashed yet
    };
    std::vector<Frame> stack{{&top, SIZE_MAX}};
    while (!stack.empty()) {
        // This reference is good only until the push_back below, which may move the frames;
        // nothing may use f after it.
        Frame& f = stack.back();
        const MsgMessage& m = *f.message;
        if (f.next_attachment == SIZE_MAX) {
            hash_properties(sha, m.properties);
            feed_u64(sha, m.recipients.size());
            for (const MsgRecipient& r : m.recipients) {
                hash_properties(sha, r.properties);
                feed_u64(sha, 0);
                feed_u64(sha, 0);
            }
            feed_u64(sha, m.attachments.size());
            f.next_attachment = 0;
        }
        // The message is done; its parent's frame, now on top, goes on with the attachment after
        // the one that led here.
        if (f.next_attachment >= m.attachments.size()) {
            stack.pop_back();
            continue;
        }
        // The index advances before a push, so the parent resumes at the next attachment instead
        // of walking this one again.
        const MsgAttachment& a = m.attachments[f.next_attachment++];
        hash_properties(sha, a.properties);
        feed_u64(sha, 0);
        feed_u64(sha, 0);
        if (a.embedded) {
            // 1 says that an attached message's fields follow, 0 that the next attachment or the
            // end of this level does.
            feed_u64(sha, 1);
            stack.push_back({a.embedded.get(), SIZE_MAX});
        } else {
            feed_u64(sha, 0);
        }
    }
}

}  // namespace

// Feeds the message with everything attached to it first, then its own named properties in the
// container's order, into one running SHA-256.
ReadBackDigest digest_msg_model(const MsgMessage& message) {
    Sha256 sha;
    sha.begin();
    hash_msg_model_fields(sha, message);
    for (const auto& [id, named] : message.named_properties) {
        const uint8_t id_bytes[2] = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8)};
        sha.update(id_bytes);
        sha.update(named.guid);
        if (const auto* lid = std::get_if<uint32_t>(&named.name)) {
            // The kind byte keeps a numeric name apart from a string name; the string also carries
            // its length, so its end cannot blur into the next entry.
            const uint8_t kind = 0;
            sha.update(std::span<const uint8_t>(&kind, 1));
            feed_u32(sha, *lid);
        } else {
            const std::string& name = std::get<std::string>(named.name);
            const uint8_t kind = 1;
            sha.update(std::span<const uint8_t>(&kind, 1));
            feed_u64(sha, name.size());
            sha.update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
        }
    }
    return sha.end();
}

}  // namespace kelvane
