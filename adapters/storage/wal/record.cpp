/*
 * Turns log records into bytes and back. On the way out, append_frame checks a record, encodes it
 * and wraps the payload in a frame: a four-byte little-endian length, the payload, then a
 * four-byte checksum of the payload. On the way in, decode_record_into takes the bare payload,
 * without length or checksum, picks the record type from its leading kind and reads the fields in
 * the order encode_record wrote them. Both directions refuse invalid node and edge ids, so the two
 * switches over record types must be changed together. Failures come back as serialization errors.
 */
#include "adapters/storage/wal/record.hpp"

#include "adapters/storage/wal/crc32.hpp"
#include "common/utils/overload.hpp"

#include <algorithm>
#include <optional>

namespace korvane_adapters {

using korvane_common::Error;
using korvane_common::fail;
using korvane_common::kMaxValueDepth;
using korvane_common::Overload;
using korvane_common::Result;
using korvane_common::Status;
using korvane_common::Value;

namespace {

// A value nested exactly kMaxValueDepth levels deep still passes; one level more is refused.
Status check_value(const Value& v) {
  if (v.depth() > kMaxValueDepth) {
    return fail(Error::serialization("value nested deeper than " + std::to_string(kMaxValueDepth) + " levels"));
  }
  return {};
}

Status invalid_node() { return fail(Error::serialization("record holds the INVALID node id")); }
Status invalid_edge() { return fail(Error::serialization("record holds the INVALID edge id")); }

// Shifts the lowest byte out first, so the result does not depend on the machine's byte order: 300
// (0x12C) becomes 2C 01 00 00. The caller provides the four bytes at p.
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// Checks what the encoder does not: ids and the nesting depth of property values. Text is left to
// encode_record, which finds bad UTF-8 while writing. The catch-all at the end accepts Commit,
// Abort, Checkpoint and FileStart unchecked, and would also accept a newly added record type
// without a compile error, so a new type that carries ids needs its own branch here.
Status validate_record(const WalRecord& record) {
  using R = WalRecord;
  return std::visit(
      Overload{
          [](const R::CreateNode& r) -> Status { return r.id.is_valid() ? Status{} : invalid_node(); },
          [](const R::DeleteNode& r) -> Status { return r.id.is_valid() ? Status{} : invalid_node(); },
          [](const R::CreateEdge& r) -> Status {
            // The edge's own id is tested before its endpoints, so a record with both wrong
            // reports the edge id. A bad endpoint is reported as a node id.
            if (!r.id.is_valid()) return invalid_edge();
            if (!r.src.is_valid() || !r.dst.is_valid()) return invalid_node();
            return {};
          },
          [](const R::DeleteEdge& r) -> Status { return r.id.is_valid() ? Status{} : invalid_edge(); },
          [](const R::SetNodeProperty& r) -> Status { return r.id.is_valid() ? check_value(r.value) : invalid_node(); },
          [](const R::SetEdgeProperty& r) -> Status { return r.id.is_valid() ? check_value(r.value) : invalid_edge(); },
          [](const R::RemoveNodeProperty& r) -> Status { return r.id.is_valid() ? Status{} : invalid_node(); },
          [](const R::RemoveEdgeProperty& r) -> Status { return r.id.is_valid() ? Status{} : invalid_edge(); },
          [](const R::AddLabel& r) -> Status { return r.id.is_valid() ? Status{} : invalid_node(); },
          [](const R::RemoveLabel& r) -> Status { return r.id.is_valid() ? Status{} : invalid_node(); },
          [](const auto&) -> Status { return {}; },  // markers
      },
      record.v);
}

// Appends the kind byte and the fields, without any framing. False means some text was not valid
// UTF-8; the bytes written so far stay in `out`, and the caller has to cut them off, as
// append_frame does. There is no catch-all branch, so a new record type does not compile until it
// is given an encoding.
bool encode_record(const WalRecord& record, ByteBuffer& out) {
  using R = WalRecord;
  out.push(static_cast<uint8_t>(record.kind()));
  return std::visit(Overload{
                        [&](const R::CreateNode& r) {
                          put_varint(out, r.id.value);
                          put_varint(out, r.labels.size());
                          bool ok = true;
                          // `&=` does not short-circuit: the labels after a bad one are still
                          // written, and one failure is enough to make the result false.
                          for (const std::string& l : r.labels) ok &= put_utf8(out, l);
                          return ok;
                        },
                        [&](const R::DeleteNode& r) {
                          put_varint(out, r.id.value);
                          return true;
                        },
                        [&](const R::CreateEdge& r) {
                          put_varint(out, r.id.value);
                          put_varint(out, r.src.value);
                          put_varint(out, r.dst.value);
                          return put_utf8(out, r.edge_type);
                        },
                        [&](const R::DeleteEdge& r) {
                          put_varint(out, r.id.value);
                          return true;
                        },
                        [&](const R::SetNodeProperty& r) {
                          put_varint(out, r.id.value);
                          bool ok = put_utf8(out, r.key);
                          // The value is written even when the key was bad; put_value stands first
                          // so that `&&` cannot skip it.
                          return put_value(out, r.value) && ok;
                        },
                        [&](const R::SetEdgeProperty& r) {
                          put_varint(out, r.id.value);
                          bool ok = put_utf8(out, r.key);
                          return put_value(out, r.value) && ok;
                        },
                        [&](const R::Commit& r) {
                          put_varint(out, r.tx.value);
                          return true;
                        },
                        [&](const R::Abort& r) {
                          put_varint(out, r.tx.value);
                          return true;
                        },
                        [&](const R::Checkpoint& r) {
                          put_varint(out, r.tx.value);
                          return true;
                        },
                        [&](const R::RemoveNodeProperty& r) {
                          put_varint(out, r.id.value);
                          return put_utf8(out, r.key);
                        },
                        [&](const R::RemoveEdgeProperty& r) {
                          put_varint(out, r.id.value);
                          return put_utf8(out, r.key);
                        },
                        [&](const R::AddLabel& r) {
                          put_varint(out, r.id.value);
                          return put_utf8(out, r.label);
                        },
                        [&](const R::RemoveLabel& r) {
                          put_varint(out, r.id.value);
                          return put_utf8(out, r.label);
                        },
                        [&](const R::FileStart& r) {
                          put_varint(out, r.sequence);
                          put_varint(out, r.has_previous ? 1 : 0);
                          // Both previous-file fields are written even when the flag is 0, so the
                          // layout is the same in either case and the decoder can read them
                          // unconditionally.
                          put_varint(out, r.previous_sequence);
                          put_varint(out, r.previous_size);
                          put_varint(out, r.next_node_id);
                          put_varint(out, r.next_edge_id);
                          return true;
                        },
                    },
                    record.v);
}

// Appends one whole frame or nothing: on each error path `out` is back at the size it had on
// entry, so frames already gathered in the same buffer survive a refused record. Since the length
// field has 32 bits, max_payload must not exceed 4294967295.
Status append_frame(const WalRecord& record, ByteBuffer& out, uint64_t max_payload) {
  if (auto ok = validate_record(record); !ok) return ok;
  // Kept as an offset, not a pointer, so it stays right if the buffer moves while it grows.
  size_t start = out.size();
  // Holds the place of the length, which is known only once the payload has been encoded.
  out.extend(4);
  if (!encode_record(record, out)) {
    out.truncate(start);
    return fail(Error::serialization("record holds a text that is not valid UTF-8"));
  }
  // The four reserved bytes are not counted. With start 100 and a size of 120 after encoding, len
  // is 16: the length sits at 100 to 103, the payload at 104 to 119, the checksum at 120 to 123.
  uint64_t len = out.size() - start - 4;
  // A payload of exactly max_payload bytes is accepted.
  if (len > max_payload) {
    out.truncate(start);
    return fail(Error::serialization("WAL record too large: payload of " + std::to_string(len) +
                                     " bytes exceeds " + std::to_string(max_payload)));
  }
  put_le32(out.data() + start, static_cast<uint32_t>(len));
  // The checksum covers the payload only, not the length field in front of it.
  put_le32(out.extend(4), crc32(out.data() + start + 4, len));
  return {};
}

// Gives the same bytes as append_frame for a Commit, but the frame for TxId::SYSTEM is encoded and
// checksummed once and then copied. The static is built on the first call, whatever its tx, and
// C++ makes that initialization happen once even with several threads.
void append_commit_frame(korvane_common::TxId tx, ByteBuffer& out) {
  static const ByteBuffer system_commit = [] {
    ByteBuffer frame;
    (void)append_frame(WalRecord::Commit{korvane_common::TxId::SYSTEM}, frame);  // cannot be refused
    return frame;
  }();
  if (tx == korvane_common::TxId::SYSTEM) {
    out.append(system_commit.data(), system_commit.size());
  } else {
    (void)append_frame(WalRecord::Commit{tx}, out);
  }
}

// Decodes one payload into `out`. When the kind cannot be read or is unknown, `out` keeps its
// earlier content; after a later failure it holds a partly filled record of the new kind and must
// not be used. `data` must not point into `out`, because emplace destroys the old record before
// the fields are read.
Status decode_record_into(const uint8_t* data, size_t size, WalRecord& out) {
  using R = WalRecord;
  Decoder d(data, size);
  uint32_t index = d.variant_index();
  // Checked before the switch, so that a kind that could not be read never selects a case.
  if (!d.ok()) return fail(Error::serialization(d.error()));

  // The d.ok() test keeps an earlier read error from being replaced by a complaint about the id
  // that the failed read returned.
  auto node = [&d]() {
    NodeId id(d.varint());
    if (d.ok() && !id.is_valid()) d.fail("record holds the INVALID node id");
    return id;
  };
  auto edge = [&d]() {
    EdgeId id(d.varint());
    if (d.ok() && !id.is_valid()) d.fail("record holds the INVALID edge id");
    return id;
  };

  // Fields are decoded straight into the caller's record, which recovery reuses.
  switch (index) {
    // The case numbers are part of the stored format: they must match the kind byte that
    // encode_record writes, and renumbering them would make existing logs decode as other records.
    case 0: {
      auto& r = out.v.emplace<R::CreateNode>();
      r.id = node();
      uint64_t count = d.varint();
      // Each label takes at least one byte, so a count above the bytes left cannot be true: 1000
      // labels with 20 bytes remaining is refused before anything is reserved for them.
      if (d.ok() && count > d.remaining()) d.fail("label count " + std::to_string(count) + " exceeds the payload");
      // A string object is larger than the byte that may stand for it in the payload, so the count
      // alone must not decide the allocation. A count of 100000 reserves 4096 entries, and the
      // vector grows further only as labels are really decoded.
      if (d.ok()) r.labels.reserve(static_cast<size_t>(std::min<uint64_t>(count, 4096)));
      // Stops at the first label that fails to decode; the check after the switch reports it.
      for (uint64_t i = 0; i < count && d.ok(); ++i) r.labels.emplace_back(d.text());
      break;
    }
    case 1: out.v.emplace<R::DeleteNode>().id = node(); break;
    case 2: {
      auto& r = out.v.emplace<R::CreateEdge>();
      r.id = edge();
      r.src = node();
      r.dst = node();
      r.edge_type.assign(d.text());
      break;
    }
    case 3: out.v.emplace<R::DeleteEdge>().id = edge(); break;
    case 4: {
      auto& r = out.v.emplace<R::SetNodeProperty>();
      r.id = node();
      r.key.assign(d.text());
      r.value = d.value();
      break;
    }
    case 5: {
      auto& r = out.v.emplace<R::SetEdgeProperty>();
      r.id = edge();
      r.key.assign(d.text());
      r.value = d.value();
      break;
    }
    case 6: out.v.emplace<R::Commit>().tx = TxId(d.varint()); break;
    case 7: out.v.emplace<R::Abort>().tx = TxId(d.varint()); break;
    case 8: out.v.emplace<R::Checkpoint>().tx = TxId(d.varint()); break;
    case 9: {
      auto& r = out.v.emplace<R::RemoveNodeProperty>();
      r.id = node();
      r.key.assign(d.text());
      break;
    }
    case 10: {
      auto& r = out.v.emplace<R::RemoveEdgeProperty>();
      r.id = edge();
      r.key.assign(d.text());
      break;
    }
    case 11: {
      auto& r = out.v.emplace<R::AddLabel>();
      r.id = node();
      r.label.assign(d.text());
      break;
    }
    case 12: {
      auto& r = out.v.emplace<R::RemoveLabel>();
      r.id = node();
      r.label.assign(d.text());
      break;
    }
    case 13: {
      auto& r = out.v.emplace<R::FileStart>();
      r.sequence = d.varint();
      const uint64_t has_previous = d.varint();
      // Only 0 and 1 are valid flags. A 2 is refused here instead of being read as "no previous
      // file" by the comparison below.
      if (d.ok() && has_previous > 1) d.fail("invalid previous-file flag " + std::to_string(has_previous));
      r.has_previous = has_previous == 1;
      r.previous_sequence = d.varint();
      r.previous_size = d.varint();
      r.next_node_id = d.varint();
      r.next_edge_id = d.varint();
      break;
    }
    default:
      return fail(Error::serialization("unknown WAL record kind " + std::to_string(index)));
  }
  // Collects a failure from any field above, which is why the cases need no returns of their own.
  if (!d.ok()) return fail(Error::serialization(d.error()));
  return {};
}

Result<WalRecord> decode_record(const uint8_t* data, size_t size) {
  // The Commit is only a starting value; decoding replaces it with the kind found in the payload.
  // On failure the error is returned and the half-filled record is dropped.
  WalRecord out = WalRecord::Commit{};
  if (auto s = decode_record_into(data, size, out); !s) return fail(s.error());
  return out;
}

// Builds text for people to read; nothing here decodes it again. Labels, keys and edge types are
// quoted, so a comma or bracket inside one cannot be taken for the surrounding punctuation.
std::string WalRecord::debug() const {
  using R = WalRecord;
  auto labels = [](const std::vector<std::string>& ls) {
    std::string s = "[";
    for (size_t i = 0; i < ls.size(); ++i) {
      if (i) s += ", ";
      korvane_common::append_quoted(s, ls[i]);
    }
    return s + "]";
  };
  auto tx = [](const char* name, TxId t) { return std::string(name) + "(" + std::to_string(t.value) + ")"; };
  return std::visit(
      Overload{
          [&](const R::CreateNode& r) { return "CreateNode { id: " + r.id.debug() + ", labels: " + labels(r.labels) + " }"; },
          [](const R::DeleteNode& r) { return "DeleteNode(" + r.id.debug() + ")"; },
          [](const R::CreateEdge& r) {
            return "CreateEdge { id: " + r.id.debug() + ", src: " + r.src.debug() + ", dst: " + r.dst.debug() +
                   ", edge_type: " + korvane_common::quoted(r.edge_type) + " }";
          },
          [](const R::DeleteEdge& r) { return "DeleteEdge(" + r.id.debug() + ")"; },
          [](const R::SetNodeProperty& r) {
            return "SetNodeProperty { id: " + r.id.debug() + ", key: " + korvane_common::quoted(r.key) +
                   ", value: " + r.value.fmt() + " }";
          },
          [](const R::SetEdgeProperty& r) {
            return "SetEdgeProperty { id: " + r.id.debug() + ", key: " + korvane_common::quoted(r.key) +
                   ", value: " + r.value.fmt() + " }";
          },
          [&](const R::Commit& r) { return tx("Commit", r.tx); },
          [&](const R::Abort& r) { return tx("Abort", r.tx); },
          [&](const R::Checkpoint& r) { return tx("Checkpoint", r.tx); },
          [](const R::RemoveNodeProperty& r) {
            return "RemoveNodeProperty { id: " + r.id.debug() + ", key: " + korvane_common::quoted(r.key) + " }";
          },
          [](const R::RemoveEdgeProperty& r) {
            return "RemoveEdgeProperty { id: " + r.id.debug() + ", key: " + korvane_common::quoted(r.key) + " }";
          },
          [](const R::AddLabel& r) {
            return "AddLabel { id: " + r.id.debug() + ", label: " + korvane_common::quoted(r.label) + " }";
          },
          [](const R::RemoveLabel& r) {
            return "RemoveLabel { id: " + r.id.debug() + ", label: " + korvane_common::quoted(r.label) + " }";
          },
          [](const R::FileStart& r) {
            std::string s = "FileStart { sequence: " + std::to_string(r.sequence) + ", previous: ";
            // The previous file's numbers are shown only when the flag is set: sequence 3 and size
            // 4096 give "Some((3, 4096))". Without the flag the stored numbers are left out and
            // "None" is printed.
            s += r.has_previous ? "Some((" + std::to_string(r.previous_sequence) + ", " + std::to_string(r.previous_size) + "))"
                                : std::string("None");
            return s + ", next_node_id: " + std::to_string(r.next_node_id) +
                   ", next_edge_id: " + std::to_string(r.next_edge_id) + " }";
          },
      },
      v);
}

}  // namespace korvane_adapters
