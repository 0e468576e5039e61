// The managed-mesh groups of an aggregator: for every managed-mesh space it
// takes part in, the aggregators of each routing group that take part too.
// One statement answers it for all spaces, so the mesh interfaces of every
// space are built without asking about the other aggregators one by one.
#include "aggregator.hpp"

namespace aggregator {

namespace {

// The aggregator's id is bound by the driver (%(id)s), never written into
// the text. The outer DISTINCT compares the groups as jsonb: json has no
// equality operator.
constexpr const char* kManagedMeshGroups = R"SQL(
SELECT DISTINCT
    ovcore_space.id,
    ovcore_space.key,
    json_array_elements(
        json_build_array(
            array (
                SELECT json_build_object(
                    'routinggroup_id', ovcore_routinggroup.id,
                    'aggregator_ids', ARRAY_AGG(DISTINCT ovnode_aggregator.node_ptr_id),
                    'aggregator_ips', ARRAY_AGG(DISTINCT ovnode_aggregator.ip)
                )
                FROM ovcore_routinggroup
                    LEFT OUTER JOIN ovnode_aggregator ON (ovcore_routinggroup.id = ovnode_aggregator.routing_group_id)
                    LEFT OUTER JOIN ovcore_bond ON
                        (ovnode_aggregator.node_ptr_id = ovcore_bond.current_aggregator_id) OR
                        (ovnode_aggregator.node_ptr_id = ovcore_bond.secondary_aggregator_id)
                    LEFT OUTER JOIN ovnode_node ON (ovnode_aggregator.node_ptr_id = ovnode_node.id)
                    LEFT OUTER JOIN ovcore_interface ON (ovnode_node.id = ovcore_interface.node_id)
                    LEFT OUTER JOIN dynamic_routing_aggregatorprotocol ON (ovnode_aggregator.node_ptr_id = dynamic_routing_aggregatorprotocol.aggregator_id)
                WHERE (
                    NOT (ovcore_routinggroup.archived = True)
                    AND (ovcore_bond.space_id = ovcore_space.id
                    OR ovcore_interface.space_id = ovcore_space.id
                    OR dynamic_routing_aggregatorprotocol.space_id = ovcore_space.id)
                )
                GROUP BY ovcore_routinggroup.id
            )
        )
    )::jsonb
FROM ovcore_space
INNER JOIN ovcore_meshplan ON
    (ovcore_space.private_wan_id = ovcore_meshplan.id)
WHERE
    ovcore_meshplan.enabled = True AND
    ovcore_meshplan.mode = 'managed_mesh' AND
    ovcore_space.id IN (
        SELECT DISTINCT ovcore_space.id
        FROM ovcore_space
        INNER JOIN ovcore_meshplan ON
            (ovcore_space.private_wan_id = ovcore_meshplan.id)
        WHERE (
            ovcore_meshplan.enabled = True AND
            ovcore_meshplan.mode = 'managed_mesh' AND
            ovcore_space.id IN (
                SELECT DISTINCT ovcore_space.id
                FROM ovcore_space
                INNER JOIN ovcore_meshplan ON
                    (ovcore_space.private_wan_id = ovcore_meshplan.id)
                LEFT OUTER JOIN ovcore_bond ON
                    (ovcore_space.id = ovcore_bond.space_id)
                LEFT OUTER JOIN ovcore_interface ON
                    (ovcore_space.id = ovcore_interface.space_id)
                LEFT OUTER JOIN ovnode_node ON
                    (ovcore_interface.node_id = ovnode_node.id)
                LEFT OUTER JOIN ovnode_aggregator ON
                    (ovnode_node.id = ovnode_aggregator.node_ptr_id)
                LEFT OUTER JOIN dynamic_routing_aggregatorprotocol ON
                    (ovcore_space.id = dynamic_routing_aggregatorprotocol.space_id)
                WHERE (
                    ovcore_meshplan.enabled = True AND
                    ovcore_meshplan.mode = 'managed_mesh' AND
                    (
                        ovcore_bond.current_aggregator_id = %(id)s OR
                        ovnode_aggregator.node_ptr_id = %(id)s OR
                        dynamic_routing_aggregatorprotocol.aggregator_id = %(id)s
                    )
                )
            )
        )
    )
;
)SQL";

}  // namespace

py::object get_space_managed_mesh_aggregator_groups(py::handle self) {
    py::object cursor = global("connection").attr("cursor"_n)();
    return ov::with(cursor, [&]() -> py::object {
        py::dict params;
        params["id"] = self.attr("id"_n);
        cursor.attr("execute"_n)(kManagedMeshGroups, params);
        py::list rows = cursor.attr("fetchall"_n)();
        // Django hands jsonb columns of raw queries over as text (its JSON
        // fields decode them themselves); callers get the groups decoded.
        py::handle loads = ov::name("json", "loads");
        for (size_t i = 0; i < rows.size(); ++i) {
            py::tuple row = rows[i];
            if (!py::isinstance<py::str>(row[2])) continue;
            rows[i] = py::make_tuple(row[0], row[1], loads(row[2]));
        }
        return rows;
    });
}

}  // namespace aggregator
