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
#include <vector>

namespace bond {

namespace {

py::object in_atomic_block_of_default() {
    return ov::name("django.db.transaction", "get_connection")().attr("in_atomic_block"_n);
}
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

// The counts table's presence, asked once per database connection: a
// migration may add it while the server runs, so only its presence is
// remembered, on the connection it was seen from.
bool counts_table_exists(py::handle cursor) {
    py::object connection = global("connection");
    py::object raw = connection.attr("connection"_n);
    py::object seen = ov::getattr_or(connection, "_tunnel_blocks_seen_on", py::none());
    if (!raw.is_none() && seen.is(raw)) return true;
    cursor.attr("execute"_n)("SELECT to_regclass(%s) IS NOT NULL", py::make_tuple(kBlocks));
    if (!truthy(cursor.attr("fetchone"_n)()[py::int_(0)])) return false;
    py::setattr(connection, "_tunnel_blocks_seen_on", raw);
    return true;
}

std::optional<BlockCounts> block_counts(py::handle cursor, const TunnelNetwork& net) {
    if (net.pairs < kBlockPairs || !counts_table_exists(cursor)) return std::nullopt;
    py::object connection = global("connection");
    std::string table = ov::str(connection.attr("ops"_n).attr("quote_name"_n)(kBlocks));
    return BlockCounts{py::reinterpret_borrow<py::object>(cursor), table};
}

// Each writing transaction adds rows of its own; once this many are summed
// by a search, they are folded into each block's own row, so that a block's
// count stays a sum of few rows.
constexpr std::uint64_t kFoldAbove = 128;

// Folds the rows of committed transactions into each block's own row. This
// runs on the shared connection, which is in autocommit, under the
// allocation lock: it sees and moves only committed rows, never waits on a
// transaction in flight and is never undone by the caller's rollback. A
// block's sum is the same before and after, so searches never depend on it.
void fold_block_counts(const BlockCounts& counts) {
    if (counts.unfolded < kFoldAbove) return;
    py::object shared = ov::name("django.db", "connections")[ov::getattr_or(
        global("settings"), "ORVANE_LOCK_DATABASE", py::str("shared"))];
    py::object folder = shared.attr("cursor"_n)();
    ov::with(folder, [&]() -> py::object {
        folder.attr("execute"_n)(
            "WITH moved AS (DELETE FROM " + counts.table + " WHERE xact <> 0 RETURNING block, stored, odd) "
            "INSERT INTO " + counts.table + " AS t (block, xact, stored, odd) "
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

// Lowest pair of the network that is neither stored nor reserved on the
// shared list. The list is short (saves in flight), so each reserved pair
// met at a gap costs one more search that starts where the last ended.
std::optional<std::uint64_t> first_free_pair(py::handle cursor, const std::string& table, const TunnelNetwork& net,
                                             std::vector<std::uint64_t> reserved) {
    std::sort(reserved.begin(), reserved.end());
    std::optional<BlockCounts> counts = block_counts(cursor, net);
    std::optional<std::uint64_t> found;
    std::uint64_t from = 0;
    while (from < net.pairs) {
        std::uint64_t gap = next_unstored_pair(cursor, table, net, counts, from);
        if (gap >= net.pairs) break;
        if (!std::binary_search(reserved.begin(), reserved.end(), gap)) {
            found = gap;
            break;
        }
        from = gap + 1;
    }
    if (counts) fold_block_counts(*counts);
    return found;
}

// ------------------------------------------------------------ holders

// Each entry of the shared list has a holder that PostgreSQL ends when the
// reserver ends: an advisory lock keyed by the pair (this class number and
// the pair's address), taken on the default connection. Inside a
// transaction it is transaction-scoped, so a commit or a rollback ends it;
// in autocommit it is session-scoped and the save's release step ends it.
constexpr int kHolderClass = 0x74756e;  // keeps these keys apart from other advisory locks

py::tuple holder_key(std::uint64_t address) {
    return py::make_tuple(kHolderClass, py::int_(static_cast<std::int32_t>(static_cast<std::uint32_t>(address))));
}

void hold(py::handle cursor, std::uint64_t address) {
    // Never waits: a pair is handed out only when no entry lists it, so its
    // lock is free unless a finished reserver's session still holds it, and
    // then its row stands for the pair.
    const char* sql = truthy(in_atomic_block_of_default()) ? "SELECT pg_try_advisory_xact_lock(%s, %s)"
                                                           : "SELECT pg_try_advisory_lock(%s, %s)";
    cursor.attr("execute"_n)(sql, holder_key(address));
}

// Drops the listed entries whose holder has ended: a committed reserver's
// row is in the table by then, an aborted one's pair is free again. This
// relies on READ COMMITTED: the allocator's next statement takes a new
// snapshot, which sees the row of every reserver whose lock was gone when
// pg_locks was read. Under another isolation level the snapshot may be
// older than such a commit, so nothing is reclaimed. An entry that does not
// read as an IPv4 pair has no holder that can be told and stays. Advisory
// locks are per database: holders of the same key in another database
// (another deployment or test run on the server) hold nothing here.
py::object reclaim(py::handle cursor, py::object listed) {
    if (py::len(listed) == 0) return listed;
    cursor.attr("execute"_n)("SELECT current_setting('transaction_isolation')");
    if (ov::str(cursor.attr("fetchone"_n)()[py::int_(0)]) != "read committed") return listed;
    py::object shared = ov::name("django.db", "connections")[ov::getattr_or(
        global("settings"), "ORVANE_LOCK_DATABASE", py::str("shared"))];
    py::object locks = shared.attr("cursor"_n)();
    std::vector<std::uint64_t> held;
    ov::with(locks, [&]() -> py::object {
        locks.attr("execute"_n)(
            "SELECT objid::bigint FROM pg_locks WHERE locktype = 'advisory' AND objsubid = 2 AND classid = %s"
            " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
            py::make_tuple(kHolderClass));
        for (py::handle row : locks.attr("fetchall"_n)()) held.push_back(row[py::int_(0)].cast<std::uint64_t>());
        return py::none();
    });
    std::sort(held.begin(), held.end());
    py::list kept;
    for (py::handle entry : listed) {
        auto parsed = parse_ipv4(ov::str(entry));
        if (!parsed || std::binary_search(held.begin(), held.end(), parsed->address)) kept.append(entry);
    }
    if (py::len(kept) == py::len(listed)) return listed;
    global("update_cache")(kTunnelSubnetCacheKey, kept);
    return kept;
}

}  // namespace

py::object get_next_tunnel_subnet(py::handle) {
    // Released however the rest ends; an error raised while taking it passes
    // on with nothing to release.
    ov::NamedLock held(global("settings").attr("BOND_TUNNEL_SUBNET_ALLOCATION_LOCK"_n));
    TunnelNetwork net = tunnel_network();
    py::object connection = global("connection");
    std::string table =
        ov::str(connection.attr("ops"_n).attr("quote_name"_n)(bond_cls.get().attr("_meta"_n).attr("db_table"_n)));
    py::object cursor = connection.attr("cursor"_n)();

    return ov::with(cursor, [&]() -> py::object {
        py::object listed = reclaim(cursor, global("get_cache")(kTunnelSubnetCacheKey));

        // Ordinary case: climb above the highest stored pair and the highest
        // pair still reserved by a save in flight.
        cursor.attr("execute"_n)("SELECT tunnel_subnet FROM " + table + " ORDER BY tunnel_subnet DESC LIMIT 1");
        py::object row = cursor.attr("fetchone"_n)();
        std::uint64_t start = row.is_none() ? net.first : stored_address(row[py::int_(0)]) + 2;

        std::vector<std::uint64_t> reserved;
        bool any = false;
        std::uint64_t highest = 0;
        for (py::handle entry : listed) {
            std::uint64_t a = listed_address(entry);
            highest = any ? std::max(highest, a) : a;
            any = true;
            if (net.contains(a)) reserved.push_back(net.pair_of(a));
        }
        if (any) start = std::max(start, highest + 2);

        // Past the end, below the network (subnets of an older range) or off
        // the pair boundary (an odd address stored by hand): the climb gives
        // no usable pair, so take the lowest free one.
        if (start < net.first || start > net.last || (start - net.first) % 2 != 0) {
            std::optional<std::uint64_t> pair = first_free_pair(cursor, table, net, std::move(reserved));
            if (!pair) ov::raise_validation_error(py::str(kExhausted));
            start = net.address_of(*pair);
        }

        hold(cursor, start);
        std::string text = ipv4_text(start);
        listed.attr("append"_n)(text + "/31");
        global("update_cache")(kTunnelSubnetCacheKey, listed);
        return py::str(text);
    });
}

void release_tunnel_subnet_holder(py::handle subnet) {
    auto parsed = parse_ipv4(ov::str(subnet));
    if (!parsed) return;
    py::object cursor = global("connection").attr("cursor"_n)();
    ov::with(cursor, [&]() -> py::object {
        cursor.attr("execute"_n)("SELECT pg_advisory_unlock(%s, %s)", holder_key(parsed->address));
        return py::none();
    });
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
