// Tunnel subnet allocation: every bond gets its own /31 out of the tunnel
// network, handed out under the named lock and reserved on the shared list
// until the saving transaction commits.
#include "bond.hpp"
#include "ipv4.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace bond {

namespace {

constexpr const char* kExhausted = "Tunnel network exhausted. Cannot allocate subnet";

// ------------------------------------------------------------ IPv4 text

struct Parsed {
    std::uint64_t address = 0;
    int prefix = -1;  // -1: no prefix length given
};

// Dotted-quad text with an optional "/prefix" of one or two digits, the
// address read as strictly as Python's ipaddress does.
std::optional<Parsed> parse_ipv4(std::string_view text) {
    Parsed out;
    auto slash = text.find('/');
    if (slash != std::string_view::npos) {
        std::string_view len = text.substr(slash + 1);
        if (len.empty() || len.size() > 2) return std::nullopt;
        int n = 0;
        for (char c : len) {
            if (c < '0' || c > '9') return std::nullopt;
            n = n * 10 + (c - '0');
        }
        if (n > 32) return std::nullopt;
        out.prefix = n;
    }
    auto address = ov::ipv4_address(text.substr(0, slash));
    if (!address) return std::nullopt;
    out.address = *address;
    return out;
}

std::string ipv4_text(std::uint64_t address) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!out.empty()) out += '.';
        out += std::to_string((address >> shift) & 0xff);
    }
    return out;
}

[[noreturn]] void value_error(const std::string& message) {
    PyErr_SetString(PyExc_ValueError, message.c_str());
    throw py::error_already_set();
}

// A stored subnet: a bare address (or one with the host length /32).
std::uint64_t stored_address(py::handle value) {
    std::string text = ov::str(value);
    auto parsed = parse_ipv4(text);
    if (!parsed || (parsed->prefix != -1 && parsed->prefix != 32))
        value_error("'" + text + "' does not appear to be an IPv4 address");
    return parsed->address;
}

// An entry of the shared list: an address with a prefix length.
std::uint64_t listed_address(py::handle entry) {
    std::string text = ov::str(entry);
    auto parsed = parse_ipv4(text);
    if (!parsed) value_error("'" + text + "' does not appear to be an IPv4 interface");
    return parsed->address;
}

// ------------------------------------------------------------ the network

struct TunnelNetwork {
    std::uint64_t first = 0;  // network address
    std::uint64_t last = 0;   // where the last /31 begins
    std::uint64_t pairs = 0;  // /31s in the network

    bool contains(std::uint64_t a) const { return a >= first && a <= last + 1; }
    std::uint64_t pair_of(std::uint64_t a) const { return (a - first) / 2; }
    std::uint64_t address_of(std::uint64_t pair) const { return first + 2 * pair; }
};

TunnelNetwork tunnel_network() {
    py::object net = global("ip_network")(global("settings").attr("TUNNEL_NETWORK"_n));
    if (net.attr("version"_n).cast<int>() != 4 || net.attr("prefixlen"_n).cast<int>() > 31)
        value_error("TUNNEL_NETWORK must be an IPv4 network of at least two addresses, not " + ov::str(net));
    TunnelNetwork t;
    t.first = net.attr("network_address"_n).attr("__int__"_n)().cast<std::uint64_t>();
    std::uint64_t size = net.attr("num_addresses"_n).cast<std::uint64_t>();
    t.last = t.first + size - 2;
    t.pairs = size / 2;
    return t;
}

// ------------------------------------------------------------ first fit

// The database counts the stored subnets per block of kBlockPairs pairs
// (2048 addresses, aligned in the whole IPv4 space) in this table, kept by
// triggers on the bond table; without it the search walks every stored
// subnet, as it did before the table existed.
constexpr const char* kBlocks = "ovcore_bond_tunnel_blocks";
constexpr std::uint64_t kBlockPairs = 1024;
constexpr std::uint64_t kBlockShift = 11;

// The lowest pair in [from, to] that no stored bond occupies, found by the
// database walking the unique index in address order and stopping at the
// first gap; to + 1 when the stored bonds fill the whole range. An odd
// stored address occupies the pair it lies in.
std::uint64_t first_unstored_pair(py::handle cursor, const std::string& table, const TunnelNetwork& net,
                                  std::uint64_t from, std::uint64_t to) {
    std::string sql =
        "SELECT a, q, nxt, rn FROM ("
        " SELECT a, q, lead(q) OVER w AS nxt, row_number() OVER w AS rn FROM ("
        "  SELECT tunnel_subnet AS a, (tunnel_subnet - %s::inet) / 2 AS q FROM " + table +
        "  WHERE tunnel_subnet >= %s::inet AND tunnel_subnet <= %s::inet"
        " ) s WINDOW w AS (ORDER BY a)"
        ") t WHERE (rn = 1 AND q > %s) OR nxt IS NULL OR nxt > q + 1 ORDER BY a LIMIT 1";
    cursor.attr("execute"_n)(sql, py::make_tuple(ipv4_text(net.first), ipv4_text(net.address_of(from)),
                                               ipv4_text(net.address_of(to) + 1), py::int_(from)));
    py::object row = cursor.attr("fetchone"_n)();
    if (row.is_none()) return from;
    std::uint64_t q = row[py::int_(1)].cast<std::uint64_t>();
    std::uint64_t rn = row[py::int_(3)].cast<std::uint64_t>();
    if (rn == 1 && q > from) return from;
    return q + 1;
}

// Block counts for the search, or nothing when the network is smaller than
// a block (a walk is then short) or the database keeps no counts.
struct BlockCounts {
    py::object cursor;
    std::string table;        // quoted name of the counts table
    std::uint64_t unfolded = 0;  // rows of single transactions the search summed
};

py::object shared_connection() {
    return ov::name("django.db", "connections")[ov::getattr_or(global("settings"), "ORVANE_LOCK_DATABASE",
                                                                 py::str("shared"))];
}

// Whether the counts table exists is asked afresh by every allocation (in
// the statement that reads the stored pairs from a fresh snapshot, so it
// costs no statement of its own): a migration may drop or create it while
// the server runs, and a search that named a table gone since would abort
// the caller's transaction.
std::optional<BlockCounts> block_counts(py::handle cursor, const TunnelNetwork& net, bool counts_exist) {
    if (net.pairs < kBlockPairs || !counts_exist) return std::nullopt;
    py::object connection = global("connection");
    std::string table = ov::str(connection.attr("ops"_n).attr("quote_name"_n)(kBlocks));
    return BlockCounts{py::reinterpret_borrow<py::object>(cursor), table};
}

// Each writing transaction adds rows of its own; once this many are there,
// they are folded into each block's own row, so that a block's count stays
// a sum of few rows. A search sees their number as it sums them; the
// ordinary climb, which reads no counts, looks every kFoldEvery allocations
// of this process, so the table stays within about one row per block plus
// kFoldAbove + kFoldEvery, however long the climb goes without a search.
constexpr std::uint64_t kFoldAbove = 128;
constexpr std::uint64_t kFoldEvery = 32;
thread_local std::uint64_t allocations_since_fold = 0;

// Folds the rows of committed transactions into each block's own row, when
// there are at least kFoldAbove of them (the statement counts them itself
// when the caller could not). This runs on the shared connection, which is
// in autocommit, under the allocation lock: it sees and moves only
// committed rows, never waits on a transaction in flight and is never
// undone by the caller's rollback. A block's sum is the same before and
// after, so searches never depend on it.
void fold_block_counts(bool known_many) {
    allocations_since_fold = 0;
    py::object shared = shared_connection();
    std::string table = ov::str(shared.attr("ops"_n).attr("quote_name"_n)(kBlocks));
    std::string enough = known_many ? "" : " AND (SELECT count(*) FROM (SELECT 1 FROM " + table +
                                                 " WHERE xact <> 0 LIMIT " + std::to_string(kFoldAbove) +
                                                 ") c) >= " + std::to_string(kFoldAbove);
    py::object folder = shared.attr("cursor"_n)();
    ov::with(folder, [&]() -> py::object {
        folder.attr("execute"_n)(
            "WITH moved AS (DELETE FROM " + table + " WHERE xact <> 0" + enough + " RETURNING block, stored, odd) "
            "INSERT INTO " + table + " AS t (block, xact, stored, odd) "
            "SELECT block, 0, sum(stored), sum(odd) FROM moved GROUP BY block "
            "ON CONFLICT (block, xact) DO UPDATE SET stored = t.stored + EXCLUDED.stored, odd = t.odd + EXCLUDED.odd");
        return py::none();
    });
}

struct OpenBlock {
    std::uint64_t block;  // last_block + 1 when every block is full
    std::uint64_t gap;    // its lowest unstored pair from the search start on; past the block when none
};

// In one statement: the lowest block from `from`'s own on (absolute block
// numbers) that may hold a free pair (one without stored subnets, one with
// fewer than a block's pairs, or one holding an odd address, where two
// stored addresses may share a pair), and its lowest unstored pair at or
// after `from`, found by walking its stored subnets in address order up to
// the first gap. Read on the default connection, so the caller's own writes
// count too.
OpenBlock open_block(BlockCounts& counts, const std::string& table, const TunnelNetwork& net,
                     std::uint64_t from, std::uint64_t last_block) {
    std::uint64_t lo = net.address_of(from) >> kBlockShift;
    std::string sql =
        "SELECT g.b, coalesce(("
        "  SELECT CASE WHEN t.rn = 1 AND t.q > r.s THEN r.s ELSE t.q + 1 END FROM ("
        "   SELECT a, q, lead(q) OVER w AS nxt, row_number() OVER w AS rn FROM ("
        "    SELECT tunnel_subnet AS a, (tunnel_subnet - %s::inet) / 2 AS q FROM " + table +
        "    WHERE tunnel_subnet >= r.lo AND tunnel_subnet <= r.hi"
        "   ) s WINDOW w AS (ORDER BY a)"
        "  ) t WHERE (t.rn = 1 AND t.q > r.s) OR t.nxt IS NULL OR t.nxt > t.q + 1 ORDER BY t.a LIMIT 1"
        " ), r.s),"
        " (SELECT count(*) FROM " + counts.table + " WHERE xact <> 0) FROM ("
        "SELECT CASE WHEN prev IS NULL AND b > %s THEN %s WHEN b > prev + 1 THEN prev + 1 ELSE b END AS b FROM ("
        " SELECT b, filled, lag(b) OVER (ORDER BY b) AS prev FROM ("
        "  SELECT block AS b, sum(stored) >= %s AND sum(odd) = 0 AS filled FROM " + counts.table +
        "  WHERE block >= %s AND block <= %s GROUP BY block"
        "  UNION ALL SELECT %s, false"
        " ) g"
        ") w WHERE NOT filled OR (prev IS NULL AND b > %s) OR b > prev + 1 ORDER BY 1 LIMIT 1) g,"
        " LATERAL (SELECT greatest(%s::inet, '0.0.0.0'::inet + (least(g.b, %s) << 11)) AS lo,"
        "  least(%s::inet, '0.0.0.0'::inet + (((least(g.b, %s) + 1) << 11) - 1)) AS hi) k,"
        " LATERAL (SELECT k.lo, k.hi, (k.lo - %s::inet) / 2 AS s) r";
    std::string first = ipv4_text(net.first);
    py::int_ l(lo), h(last_block), end(last_block + 1);
    counts.cursor.attr("execute"_n)(
        sql, py::make_tuple(first, l, l, py::int_(kBlockPairs), l, h, end, l, ipv4_text(net.address_of(from)), h,
                            ipv4_text(net.last + 1), h, first));
    py::object row = counts.cursor.attr("fetchone"_n)();
    counts.unfolded = std::max(counts.unfolded, row[py::int_(2)].cast<std::uint64_t>());
    return OpenBlock{row[py::int_(0)].cast<std::uint64_t>(), row[py::int_(1)].cast<std::uint64_t>()};
}

// The lowest unstored pair at or after `from`; `pairs` when there is none.
// With block counts, only the blocks that may hold a free pair are walked.
std::uint64_t next_unstored_pair(py::handle cursor, const std::string& table, const TunnelNetwork& net,
                                 std::optional<BlockCounts>& counts, std::uint64_t from) {
    if (!counts) return first_unstored_pair(cursor, table, net, from, net.pairs - 1);
    const std::uint64_t last_block = net.last >> kBlockShift;
    while (from < net.pairs) {
        OpenBlock open = open_block(*counts, table, net, from, last_block);
        if (open.block > last_block) break;
        std::uint64_t block_end = std::min(net.pair_of(((open.block + 1) << kBlockShift) - 2), net.pairs - 1);
        if (open.gap <= block_end) return open.gap;
        if (open.block == last_block) break;
        from = net.pair_of((open.block + 1) << kBlockShift);
    }
    return net.pairs;
}

// Whether a stored bond occupies the pair, seen from a fresh snapshot on
// the shared connection: under REPEATABLE READ or SERIALIZABLE the caller's
// snapshot may predate the commit of a bond that took it. (Under READ
// COMMITTED, and outside a transaction, every statement of the search
// takes a snapshot of its own, later than the one that found the ended
// holders.)
bool stored_elsewhere(py::handle shared_cursor, const std::string& table, const TunnelNetwork& net,
                      std::uint64_t pair) {
    std::uint64_t address = net.address_of(pair);
    shared_cursor.attr("execute"_n)("SELECT EXISTS (SELECT 1 FROM " + table +
                                        " WHERE tunnel_subnet IN (%s::inet, %s::inet))",
                                    py::make_tuple(ipv4_text(address), ipv4_text(address + 1)));
    return truthy(shared_cursor.attr("fetchone"_n)()[py::int_(0)]);
}

// Lowest pair of the network that is neither stored nor reserved on the
// shared list. The list is short (saves in flight), so each reserved pair
// met at a gap costs one more search that starts where the last ended; so
// does a gap that a fresh snapshot shows taken.
std::optional<std::uint64_t> first_free_pair(py::handle cursor, py::handle shared_cursor, const std::string& table,
                                             const TunnelNetwork& net, std::vector<std::uint64_t> reserved,
                                             bool counts_exist, bool snapshot_may_be_old) {
    std::sort(reserved.begin(), reserved.end());
    std::optional<BlockCounts> counts = block_counts(cursor, net, counts_exist);
    std::optional<std::uint64_t> found;
    std::uint64_t from = 0;
    while (from < net.pairs) {
        std::uint64_t gap = next_unstored_pair(cursor, table, net, counts, from);
        if (gap >= net.pairs) break;
        if (!std::binary_search(reserved.begin(), reserved.end(), gap) &&
            !(snapshot_may_be_old && stored_elsewhere(shared_cursor, table, net, gap))) {
            found = gap;
            break;
        }
        from = gap + 1;
    }
    if (counts && counts->unfolded >= kFoldAbove) fold_block_counts(true);
    return found;
}

// ------------------------------------------------------------ holders

// Each entry of the shared list has a holder: the top-level transaction
// that reserved the pair, by its id (txid_current() on the default
// connection, the connection the bond's row is written on). A pair may be
// stored for exactly as long as that transaction runs: a savepoint rolled
// back inside it does not end it, its commit or rollback does, and so does
// its backend's death (the transaction is then aborted). An advisory lock
// cannot stand for that: one taken inside a subtransaction ends with the
// subtransaction, and a session-scoped one outlives the transaction.
//
// Other code reads the list "tunnel_subnet" as texts "a.b.c.d/31", so the
// ids are kept beside it, in the cache entry kHoldersCacheKey: a dict of
// holder id to the addresses of the pairs it holds, each four bytes in
// network order (a list of a thousand pairs in flight then costs a few
// kilobytes more to read and write, not tens). It is written under the same
// lock as the list, before the list, so that no listed pair ever reaches
// its reserver without its holder, and emptied with it by the cache's
// clear. A listed entry that reads as a pair and has no holder there has no
// reserver that could store it (an allocation outside a transaction, whose
// reservation ends with the call; a process that died between the two
// writes; a list edited by hand) and is dropped like one whose holder has
// ended.
constexpr const char* kHoldersCacheKey = "tunnel_subnet_holders";

thread_local std::optional<std::pair<std::string, std::optional<long long>>> last_reservation;

// Pair address -> holder id.
using Holders = std::unordered_map<std::uint32_t, long long>;

Holders read_holders(py::handle value) {
    Holders holders;
    if (!PyDict_Check(value.ptr())) return holders;
    holders.reserve(1024);
    PyObject *key, *addresses;
    Py_ssize_t pos = 0;
    while (PyDict_Next(value.ptr(), &pos, &key, &addresses)) {
        long long id = PyLong_AsLongLong(key);
        if (id == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!PyBytes_Check(addresses)) continue;
        const auto* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(addresses));
        Py_ssize_t size = PyBytes_GET_SIZE(addresses);
        for (Py_ssize_t i = 0; i + 4 <= size; i += 4) {
            holders[(std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                    (std::uint32_t(bytes[i + 2]) << 8) | std::uint32_t(bytes[i + 3])] = id;
        }
    }
    return holders;
}

py::dict holders_value(const Holders& holders) {
    std::unordered_map<long long, std::string> grouped;
    for (const auto& [address, id] : holders) {
        std::string& bytes = grouped[id];
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((address >> shift) & 0xff);
    }
    py::dict value;
    for (const auto& [id, bytes] : grouped) value[py::int_(id)] = py::bytes(bytes);
    return value;
}

// What the allocator reads from a fresh snapshot, in one statement on the
// shared connection (autocommit): the highest stored subnet, whether the
// counts table exists, and which of the given holders have ended. A holder
// counts as ended only when it finished before that statement's snapshot
// (txid_visible_in_snapshot: committed or aborted, its backend gone or
// not), so the row of an ended holder that committed is in what the same
// and every later statement reads: the climb then goes above it, a search
// skips it.
struct FreshView {
    py::object highest;   // None when no bond is stored
    bool counts_exist = false;
    std::vector<long long> ended;
};

FreshView fresh_view(py::handle shared_cursor, const std::string& table, const Holders& holders) {
    std::vector<long long> ids;
    for (const auto& held : holders) ids.push_back(held.second);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    py::list id_list;
    for (long long id : ids) id_list.append(py::int_(id));
    shared_cursor.attr("execute"_n)(
        "SELECT (SELECT tunnel_subnet FROM " + table + " ORDER BY tunnel_subnet DESC LIMIT 1),"
        " to_regclass(%s) IS NOT NULL,"
        " ARRAY(SELECT x FROM unnest(%s::bigint[]) x WHERE txid_visible_in_snapshot(x, txid_current_snapshot()))",
        py::make_tuple(kBlocks, id_list));
    py::object row = shared_cursor.attr("fetchone"_n)();
    FreshView view;
    view.highest = row[py::int_(0)];
    view.counts_exist = truthy(row[py::int_(1)]);
    for (py::handle id : row[py::int_(2)]) view.ended.push_back(id.cast<long long>());
    std::sort(view.ended.begin(), view.ended.end());
    return view;
}

// Takes off the list the entries whose holder has ended or is missing, and
// gives the addresses of those kept and their holders. An entry listed twice
// is held once: its later copies are dropped. An entry that does not read as
// an IPv4 pair has no holder that can be told and stays (the climb then
// reports it). The list is changed in place: it is the caller's own copy,
// and a list of a thousand pairs in flight mostly keeps all of them.
struct Kept {
    std::vector<std::optional<std::uint64_t>> addresses;  // one per entry kept, in order
    Holders holders;
    bool dropped = false;
};

std::string_view entry_text(py::handle entry, std::string& storage) {
    if (PyUnicode_Check(entry.ptr())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(entry.ptr(), &size);
        if (!text) throw py::error_already_set();
        return std::string_view(text, static_cast<std::size_t>(size));
    }
    storage = ov::str(entry);
    return storage;
}

Kept reclaim(py::handle listed, const Holders& holders, const std::vector<long long>& ended) {
    Kept kept;
    kept.holders.reserve(holders.size() + 1);
    std::vector<Py_ssize_t> gone;
    std::string storage;
    const Py_ssize_t count = py::len(listed);
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::handle entry = PyList_Check(listed.ptr()) ? py::handle(PyList_GET_ITEM(listed.ptr(), i))
                                                      : py::handle(listed[py::int_(i)]);
        auto parsed = parse_ipv4(entry_text(entry, storage));
        if (!parsed) {
            kept.addresses.push_back(std::nullopt);
            continue;
        }
        auto address = static_cast<std::uint32_t>(parsed->address);
        auto held = holders.find(address);
        if (held == holders.end() || std::binary_search(ended.begin(), ended.end(), held->second) ||
            !kept.holders.emplace(address, held->second).second) {
            gone.push_back(i);
            continue;
        }
        kept.addresses.push_back(parsed->address);
    }
    for (auto i = gone.rbegin(); i != gone.rend(); ++i) {
        if (PySequence_DelItem(listed.ptr(), *i) < 0) throw py::error_already_set();
    }
    kept.dropped = !gone.empty();
    return kept;
}

}  // namespace

py::object get_next_tunnel_subnet(py::handle) {
    // Released however the rest ends; an error raised while taking it passes
    // on with nothing to release.
    ov::NamedLock held(global("settings").attr("BOND_TUNNEL_SUBNET_ALLOCATION_LOCK"_n));
    TunnelNetwork net = tunnel_network();
    py::object connection = global("connection");
    std::string table = quoted_bond_table(connection);
    py::object cursor = connection.attr("cursor"_n)();
    py::object shared_cursor = shared_connection().attr("cursor"_n)();
    // Outside a transaction nothing can store the pair once the call returns:
    // the reservation gets no holder (and costs no transaction id).
    const bool in_transaction = truthy(connection.attr("in_atomic_block"_n));

    return ov::with(cursor, [&]() -> py::object {
        return ov::with(shared_cursor, [&]() -> py::object {
            py::object listed = global("get_cache")(kTunnelSubnetCacheKey);
            // With no pair in flight (the usual case), no holder matters.
            Holders holders = py::len(listed) == 0 ? Holders() : read_holders(global("get_cache")(kHoldersCacheKey));

            // The caller's own view (its uncommitted bonds count too), the
            // transaction that will hold the pair and whether its snapshot
            // may be older than this statement; then a fresh view, which
            // also tells which holders have ended.
            std::string climb = "SELECT tunnel_subnet FROM " + table + " ORDER BY tunnel_subnet DESC LIMIT 1";
            cursor.attr("execute"_n)(in_transaction ? "SELECT (" + climb +
                                                          "), txid_current(), current_setting('transaction_isolation')"
                                                    : climb);
            py::object own = cursor.attr("fetchone"_n)();
            std::optional<long long> reserver;
            bool snapshot_may_be_old = false;
            if (in_transaction) {
                reserver = own[py::int_(1)].cast<long long>();
                snapshot_may_be_old = ov::str(own[py::int_(2)]) != "read committed";
            }
            FreshView fresh = fresh_view(shared_cursor, table, holders);
            Kept kept = reclaim(listed, holders, fresh.ended);

            // Ordinary case: climb above the highest stored pair and the
            // highest pair still reserved by a save in flight.
            std::uint64_t start = net.first;
            bool stored_any = false;
            py::object own_highest = own.is_none() ? py::none() : py::object(own[py::int_(0)]);
            for (py::handle highest : {py::handle(own_highest), py::handle(fresh.highest)}) {
                if (highest.is_none()) continue;
                std::uint64_t above = stored_address(highest) + 2;
                start = stored_any ? std::max(start, above) : above;
                stored_any = true;
            }

            std::vector<std::uint64_t> reserved;
            bool any = false;
            std::uint64_t highest = 0;
            for (std::size_t i = 0; i < kept.addresses.size(); ++i) {
                std::uint64_t a =
                    kept.addresses[i] ? *kept.addresses[i] : listed_address(listed[py::int_(static_cast<Py_ssize_t>(i))]);
                highest = any ? std::max(highest, a) : a;
                any = true;
                if (net.contains(a)) reserved.push_back(net.pair_of(a));
            }
            if (any) start = std::max(start, highest + 2);

            // Past the end, below the network (subnets of an older range) or
            // off the pair boundary (an odd address stored by hand): the climb
            // gives no usable pair, so take the lowest free one.
            if (start < net.first || start > net.last || (start - net.first) % 2 != 0) {
                std::optional<std::uint64_t> pair =
                    first_free_pair(cursor, shared_cursor, table, net, std::move(reserved), fresh.counts_exist,
                                    snapshot_may_be_old);
                if (!pair) ov::raise_validation_error(py::str(kExhausted));
                start = net.address_of(*pair);
            } else if (fresh.counts_exist && ++allocations_since_fold >= kFoldEvery) {
                fold_block_counts(false);
            }

            std::string text = ipv4_text(start);
            if (reserver) kept.holders[static_cast<std::uint32_t>(start)] = *reserver;
            if (reserver || kept.dropped) global("update_cache")(kHoldersCacheKey, holders_value(kept.holders));
            listed.attr("append"_n)(py::str(text + "/31"));
            global("update_cache")(kTunnelSubnetCacheKey, listed);
            last_reservation = std::make_pair(text, reserver);
            return py::str(text);
        });
    });
}

std::string quoted_bond_table(py::handle connection) { return ov::quoted_table(connection, bond_cls.get()); }

std::optional<long long> reservation_of(py::handle subnet) {
    // Taken once: a later save handed the same text some other way is not
    // credited with this allocation's holder.
    auto last = std::exchange(last_reservation, std::nullopt);
    if (!last || subnet.is_none() || last->first != ov::str(subnet)) return std::nullopt;
    return last->second;
}

void release_tunnel_subnet(py::handle subnet, std::optional<long long> reserver) {
    // Taken before the protected section: if taking it fails there is
    // nothing to release. The same name is released, even if the setting
    // changes meanwhile.
    ov::NamedLock held(global("settings").attr("BOND_TUNNEL_SUBNET_ALLOCATION_LOCK"_n));
    py::object cleaned = global("get_cache")(kTunnelSubnetCacheKey);
    py::str entry(ov::str(subnet) + "/31");
    if (!ov::contains(cleaned, entry)) return;  // already released, or never listed
    // Only this save's own reservation goes: once its holder ended, the pair
    // may have been handed to another reserver (its bond deleted meanwhile),
    // whose entry must stay. A save that reserved nothing takes off only an
    // entry nobody holds.
    Holders holders = read_holders(global("get_cache")(kHoldersCacheKey));
    auto parsed = parse_ipv4(ov::str(entry));
    auto holder = parsed ? holders.find(static_cast<std::uint32_t>(parsed->address)) : holders.end();
    const bool own = holder != holders.end() && reserver && holder->second == *reserver;
    if (holder != holders.end() && !own) return;
    cleaned.attr("remove"_n)(entry);
    global("update_cache")(kTunnelSubnetCacheKey, cleaned);
    if (own) {
        holders.erase(holder);
        global("update_cache")(kHoldersCacheKey, holders_value(holders));
    }
}

py::object clear_cache(py::handle) {
    global("cache_clear")();
    return py::none();
}

py::object tunnel_bonder_tunnel_ipv6(py::handle self) {
    py::object id = self.attr("id"_n);
    if (id.is_none()) {
        PyErr_SetString(PyExc_ValueError, "The bond has no id yet: save it before reading its tunnel IPv6 address.");
        throw py::error_already_set();
    }
    py::object offset = py::int_(2) * id - py::int_(1);
    return py::str(global("ip_address")("fd80:1::") + offset);
}

}  // namespace bond
