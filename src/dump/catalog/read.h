// What the catalog's readers share: the state of one reading (its connection, the model it
// fills, the read-ahead it draws on), the running of a query whose rows go to a kind's decoder,
// the decoding of the server's text values, and the pieces that many queries repeat. One file per
// kind holds that kind's query beside its row decoder.
#pragma once

#include <cstdint>

#include "dump/dump_internal.h"

struct par_prefetch;

namespace catalog_read {

struct reader {
    dump_job *s;
    pg_conn *conn;
    catalog *cat;
    bool failed;  // memory ran out while storing a row
    // Queries read ahead elsewhere; with listing set, the queries are only listed into it.
    par_prefetch *ahead = nullptr;
    bool listing = false;
    bool public_path = false;    // the search path is public (else empty)
    bool derived = false;        // the query being built names what earlier queries read
    bool domains_known = false;  // the domains are read: a query that names them is known
    // @R names the relations whose OID is in [oid_from, oid_to): a query ordered by relation
    // can be read in parts, one after another, each ahead on a connection of its own. With
    // own_range, @R names them all and @O keeps the rows whose own OID is in the range instead;
    // with no_domains, @D names none (their rows come in a part of their own).
    uint64_t oid_from = 0, oid_to = UINT64_MAX;
    bool own_range = false, no_domains = false;
    int32_t rank = 0;  // of the queries listed: the readers begin with the highest
    bool *table_hits = nullptr;  // per given table pattern, whether a table matched it
    void *state = nullptr;       // a kind's own, while its query runs
};

// A kind's row decoder: the row's values, in the order of its query's columns. 0, or -1 when
// memory runs out.
typedef int (*row_fn)(reader *r, const pg_value *v);

int out_of_memory(dump_job *s);

// Runs a query whose result has exactly `columns` columns and hands each row to fn (when
// listing, only lists it). 0, or -1 after worker_fail.
int run_rows(reader *r, const char *sql, int32_t columns, row_fn fn);
// The same for a query with the placeholders that build() fills: @S the OID array of the
// selected schemas, @R or @D the set of the relations or the domains read, @O the bounds of a
// part on c.oid (nothing for the whole).
int run_built(reader *r, const char *sql, int32_t columns, row_fn fn);
// The same for a query in three pieces, of which the middle one differs with the server's
// version; where the last holds @M, m goes in its place.
int run_joined(reader *r, const char *a, const char *b, const char *c, int32_t columns, row_fn fn,
               const char *m = nullptr);
// Sets the search path for the queries that follow. 0, or -1 after worker_fail.
int run_command(reader *r, const char *sql);

// The catalog's largest answers by relation: with readers ahead each is read in parts by ranges
// of relation OIDs, one after another. By own OID, the ranges cut the rows by theirs (the
// sequences, whose OIDs lie among their tables'); with domains, the domains' rows (which name no
// relation) come in a last part.
enum part_by { BY_RELATION, BY_OWN_OID, WITH_DOMAINS };
int read_in_parts(reader *r, int (*query)(reader *), part_by by, int32_t most);

// The server's text values: a text of the model, numbers, flags and single characters.
cat_str text_of(reader *r, const pg_value &v);
int64_t int_of(const pg_value &v);
inline uint32_t oid_of(const pg_value &v) { return uint32_t(int_of(v)); }
inline bool flag_of(const pg_value &v) { return v.data && v.len > 0 && v.data[0] == 't'; }
inline char char_of(const pg_value &v) { return v.data && v.len > 0 ? v.data[0] : '\0'; }
inline int32_t schema_of(const catalog *cat, uint32_t oid) {
    return cat_map_get(&cat->schema_map, oid);
}

// '{1,2,3}'::pg_catalog.oid[] of the selected schemas. 0, or -1 when memory runs out.
int put_selected_schemas(const catalog *cat, dump_text *q);
// The same of every schema that is not a system schema, and of the relations read.
int put_user_schemas(const catalog *cat, dump_text *q);
int put_relations(const catalog *cat, dump_text *q);

// The kinds, each in its own file: each reads its kind into the model. 0, or -1 after
// worker_fail.
int read_schemas(reader *r);                // schemas.cpp
int read_table_list(reader *r);             // relations.cpp
int read_relations(reader *r);              // relations.cpp
int read_types(reader *r);                  // types.cpp
int read_base_types(reader *r);             // base_types.cpp
// A type's record from a row that begins with its OID, schema, name, kind and array type
// (NULL when memory runs out); then the lookups of the last one by those OIDs (0, or -1).
cat_type *push_type(reader *r, const pg_value *v);  // types.cpp
int map_type(catalog *cat);                         // types.cpp
int read_functions(reader *r);              // functions.cpp
int read_extensions(reader *r);             // extensions.cpp
int read_extension_configs(reader *r);      // extension_config.cpp
int read_collations(reader *r);             // collations.cpp
int read_event_triggers(reader *r);         // event_triggers.cpp
int read_access_methods(reader *r);         // access_methods.cpp
int read_relation_access_methods(reader *r);  // access_methods.cpp
int read_casts(reader *r);                  // casts.cpp
int read_transforms(reader *r);             // transforms.cpp
int read_conversions(reader *r);            // conversions.cpp
int read_database(reader *r);               // database.cpp
int read_large_objects(reader *r);          // large_objects.cpp
int read_definitions(reader *r);            // definitions.cpp, each kind in a file of its own
int read_default_acls(reader *r);           // default_acls.cpp
int read_fdws(reader *r);                   // foreign_wrappers.cpp
int read_servers(reader *r);                // foreign_servers.cpp
int read_user_mappings(reader *r);          // user_mappings.cpp
int read_foreign_tables(reader *r);         // foreign_tables.cpp
int read_publications(reader *r);           // publications.cpp
int read_subscriptions(reader *r);          // subscriptions.cpp
int read_security_labels(reader *r);        // security_labels.cpp
int read_columns(reader *r);                // columns.cpp
int read_indexes(reader *r);                // indexes.cpp
int read_triggers(reader *r);               // triggers.cpp
int read_rules(reader *r);                  // rules.cpp
int read_policies(reader *r);               // policies.cpp
int read_statistics(reader *r);             // statistics.cpp
int read_constraints(reader *r);            // constraints.cpp
int read_sequences(reader *r);              // sequences.cpp
int read_sequence_positions(reader *r);     // sequences.cpp
int link_identity_sequences(reader *r);     // sequences.cpp
int read_dependencies(reader *r);           // dependencies.cpp
// Fails the run naming the objects of kinds that the dump does not write.
int check_object_kinds(reader *r);          // kinds.cpp

// The kinds kept as a cat_definition (definitions.cpp). Each one's query has the columns oid,
// schema, name, signature, statements, owner and comment, in that order.
enum { DEFINITION_COLUMNS = 7 };
// The end of such a query: the owner's name (owner, SQL) and the comment; the kind's catalog
// (table as alias, klass its pg_class OID) joined with its schema as n, and joins after that;
// the rows of the selected schemas, less what the server and the extensions made.
#define DEFINITION_TAIL(owner, klass, table, alias, nscol, joins)                                 \
    owner ", " COMMENT_OF(alias ".oid", klass, "0") " FROM pg_catalog." table " " alias           \
    " JOIN pg_catalog.pg_namespace n ON n.oid = " alias "." nscol joins " WHERE " alias "." nscol \
    " = ANY(@S) AND " alias ".oid >= 16384 AND" NOT_EXTENSION_MEMBER(klass, alias ".oid")
int definition_row(reader *r, const pg_value *v, uint8_t kind);
template <uint8_t K>
int definition_row_of(reader *r, const pg_value *v) {
    return definition_row(r, v, K);
}
int read_operators(reader *r);             // operators.cpp
int read_operator_families(reader *r);     // operator_families.cpp
int read_operator_members(reader *r);      // operator_families.cpp
int read_operator_classes(reader *r);      // operator_classes.cpp
int read_ts_parsers(reader *r);            // ts_parsers.cpp
int read_ts_templates(reader *r);          // ts_templates.cpp
int read_ts_dictionaries(reader *r);       // ts_dictionaries.cpp
int read_ts_configurations(reader *r);     // ts_configurations.cpp

}  // namespace catalog_read

// Pieces of SQL that many kinds' queries hold.

// A comment by its object, catalog and column (0 for the object itself): an index lookup per
// row, where obj_description would run a query of its own for each.
#define COMMENT_OF(oid, klass, sub)                                                                \
    "(SELECT ds.description FROM pg_catalog.pg_description ds WHERE ds.objoid = " oid              \
    " AND ds.classoid = " klass " AND ds.objsubid = " sub ")"

// An object's owner by role name, as its owner line names it.
#define OWNER_OF(role) "pg_catalog.pg_get_userbyid(" role ")"

#define NOT_EXTENSION_MEMBER(klass, oid)                                                           \
    " NOT EXISTS (SELECT 1 FROM pg_catalog.pg_depend e WHERE e.classid = " klass                   \
    " AND e.objid = " oid " AND e.deptype = 'e')"

// An object's OID, or 0 when an extension made it: every extension is written, so such an
// object is there for what the script writes after the extensions, as a built-in one is.
#define UNLESS_EXTENSION_MEMBER(klass, oid)                                                        \
    "CASE WHEN EXISTS (SELECT 1 FROM pg_catalog.pg_depend x WHERE x.classid = " klass              \
    " AND x.objid = " oid " AND x.deptype = 'e') THEN 0 ELSE " oid " END"
// "schema"."name", quoted where the server would quote them.
#define QUALIFIED(schema, name) \
    "pg_catalog.quote_ident(" schema ") || '.' || pg_catalog.quote_ident(" name ")"

// The qualified name of the row of a catalog (table, with its name and schema columns) by OID.
#define QUALIFIED_NAME_OF(table, name, nscol, oid)                                       \
    "(SELECT " QUALIFIED("qn.nspname", "q." name) " FROM pg_catalog." table " q JOIN "   \
    "pg_catalog.pg_namespace qn ON qn.oid = q." nscol " WHERE q.oid = " oid ")"

// A collation's name, qualified unless it lives in pg_catalog.
#define COLLATION_NAME(oid)                                                                  \
    "(SELECT CASE WHEN cn.nspname = 'pg_catalog' THEN pg_catalog.quote_ident(co.collname) "  \
    "ELSE pg_catalog.quote_ident(cn.nspname) || '.' || pg_catalog.quote_ident(co.collname) " \
    "END FROM pg_catalog.pg_collation co JOIN pg_catalog.pg_namespace cn ON cn.oid = "       \
    "co.collnamespace WHERE co.oid = " oid ")"

// Options of a foreign-data wrapper, server, user mapping, foreign table or foreign column as
// their statements write them: name 'value' (the name quoted where it needs it) in name order,
// ",\n    " between; the options that keep pass the filter on o.option_name.
#define OPTION_LIST_WHERE(opts, keep)                                                           \
    "pg_catalog.array_to_string(ARRAY(SELECT pg_catalog.quote_ident(o.option_name) || ' ' || "  \
    "pg_catalog.quote_literal(o.option_value) FROM pg_catalog.pg_options_to_table(" opts        \
    ") o WHERE " keep " ORDER BY o.option_name), E',\\n    ')"
#define OPTION_LIST(opts) OPTION_LIST_WHERE(opts, "true")
