// The catalog model of one dump and the plan that orders it. The model holds every object the
// dump writes, read from pg_catalog by a fixed number of queries inside the snapshot, as plain
// records in growable arrays with their texts in one arena; the plan puts those objects in an
// order that restores, and drops the dependencies once they are its edges. After that nothing
// changes: the emitters only read the model.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>

struct dump_config;
struct dump_job;
struct dump_text;
struct pg_conn;

// A text of the model: the offset of a NUL-terminated text in the arena; 0 is the empty text.
// Four bytes, so the arena holds at most 4 GiB of texts.
typedef uint32_t cat_str;

// A growable array of plain records; each record is zero-filled when it is taken.
template <typename T>
struct cat_list {
    T *at;
    int32_t count;
    int32_t cap;
};

// The catalogs that pg_depend names, by the fixed OIDs of their pg_class rows.
enum : uint32_t {
    CLASS_TYPE = 1247,
    CLASS_PROC = 1255,
    CLASS_REL = 1259,
    CLASS_ACCESS_METHOD = 2601,
    CLASS_ATTRDEF = 2604,
    CLASS_CONSTRAINT = 2606,
    CLASS_REWRITE = 2618,
    CLASS_TRIGGER = 2620,
    CLASS_POLICY = 3256,
    CLASS_STATISTIC = 3381,
    CLASS_COLLATION = 3456,
    CLASS_OPCLASS = 2616,
    CLASS_OPERATOR = 2617,
    CLASS_OPFAMILY = 2753,
    CLASS_TS_DICT = 3600,
    CLASS_TS_PARSER = 3601,
    CLASS_TS_CONFIG = 3602,
    CLASS_TS_TEMPLATE = 3764,
    // Named by security labels alone.
    CLASS_NAMESPACE = 2615,
    CLASS_EVENT_TRIGGER = 3466,
    CLASS_PUBLICATION = 6104,
    CLASS_SUBSCRIPTION = 6100
};

struct cat_schema {
    uint32_t oid;
    cat_str name;
    cat_str comment;
    cat_str owner, acl;  // the owner's role name; the ACL as the server prints it, or 0 (NULL)
    int32_t tables;  // ordinary and partitioned tables, for the note on what was left out
    bool system;     // pg_catalog, information_schema, pg_toast*, pg_temp*
    bool selected;
    bool excluded;  // matched by an excluding pattern: left out on purpose
    bool is_public;
};

struct cat_extension {
    uint32_t oid;
    int32_t schema;
    cat_str name;
    cat_str comment;
};

// A table or sequence that an extension marks as its configuration: the extension creates it,
// and the script writes its rows (those the condition keeps) or its position.
struct cat_extension_config {
    uint32_t extension_oid, oid;
    int32_t schema;
    cat_str name;
    cat_str condition;  // the extension's text (WHERE ...), or empty for every row
    cat_str columns;    // the columns that are not generated, quoted, "," between
    int32_t column_count;
    int64_t last_value;
    bool sequence, overriding, called;
};

struct cat_collation {
    uint32_t oid;
    int32_t schema;
    cat_str name;
    char provider;  // 'c' libc, 'i' ICU, 'b' builtin, 'd' the database's
    bool deterministic;
    cat_str collate, ctype;  // libc's (and before 15 ICU's) locales
    cat_str locale;          // the ICU or builtin locale, where the server keeps it apart
    cat_str comment;
    cat_str owner;
};

// Enum, domain, composite, range and base types, and shell types that have no definition.
struct cat_type {
    uint32_t oid, array_oid, rel_oid;
    int32_t schema;
    cat_str name;
    char kind;                     // 'e', 'd', 'c', 'r', 'b', 'p' (a shell)
    cat_str labels;                // enum: quoted labels in sort order, ", " between
    cat_str base, def, collation;  // domain
    bool notnull;                  // domain
    cat_str subtype, opclass, range_collation, canonical, diff, multirange;  // range
    int32_t multirange_schema;
    int32_t first_column, column_count;  // composite: its attributes among the columns
    // base: CREATE TYPE's properties (",\n    " between) and the functions they name: input,
    // output, receive, send, typmod in and out, analyze, subscript (0 where none)
    cat_str properties;
    uint32_t support[8];
    cat_str comment;
    cat_str owner, acl;
};

struct cat_function {
    uint32_t oid;
    int32_t schema;
    cat_str name;
    char kind;          // 'f', 'p', 'w', 'a'
    cat_str def;        // the server's CREATE OR REPLACE text (not for aggregates)
    cat_str identity;   // identity arguments, for COMMENT and DROP
    cat_str arguments;  // aggregates: the argument list of CREATE AGGREGATE
    cat_str aggregate;  // aggregates: the options, ",\n    " between them
    cat_str comment;
    cat_str owner, acl;
};

// An access method of the database's own: of tables ('t') or of indexes ('i').
struct cat_access_method {
    uint32_t oid, handler_oid;
    cat_str name, handler, comment;
    char type;
};

// A cast of the database's own: between two types as the server names them, by a function
// (castmethod 'f'), binary coercible ('b') or through the types' text forms ('i'); explicit
// ('e'), on assignment ('a') or implicit ('i'). No owner: the cast is its types' owners'.
struct cat_cast {
    uint32_t oid, source_oid, target_oid, function_oid;
    cat_str source, target;
    cat_str function;  // name(argument types), qualified where not in pg_catalog
    cat_str comment;
    char context, method;
};

// A transform of a type for a language; either function may be missing (0 and empty).
struct cat_transform {
    uint32_t oid, type_oid, from_oid, to_oid;
    cat_str type, language, from_sql, to_sql, comment;
};

// An encoding conversion of a schema.
struct cat_conversion {
    uint32_t oid, function_oid;
    int32_t schema;
    cat_str name, owner, from_encoding, to_encoding, function, comment;
    bool is_default;
};

// Tables, views, materialized views and the relations of composite types.
struct cat_relation {
    uint32_t oid, type_oid, array_oid;
    int32_t schema;
    cat_str name;
    char kind;         // 'r', 'p', 'v', 'm', 'c'
    char persistence;  // 'p', 'u'
    char replident;    // 'd', 'n', 'f', 'i'
    bool partition, populated, rls, force_rls;
    bool no_data;       // its definition without its rows
    uint32_t *parents;  // inheritance parents in their order (malloc'ed), parent_count of them
    int32_t parent_count;
    int32_t first_column, column_count;
    int32_t list_pos;  // position in the given table list; -1 when listed
    int64_t pages;     // a table's size in pages when the dump began, the larger of the
                       // statistics' count and the file's; 0 until the estimates are read
    int64_t table_bytes;  // with its TOAST, as a parallel run reads it; 0 otherwise
    cat_str bound;     // FOR VALUES ... or DEFAULT, of a partition
    cat_str partkey;   // RANGE (a), of a partitioned table
    cat_str options;   // storage parameters as name='value', ", " between
    cat_str viewdef;   // the server's query text of a view
    cat_str of_type;   // the composite type of a typed table (CREATE TABLE ... OF), as named
    cat_str access_method;  // of a table or materialized view, when it is not heap
    cat_str comment;
    cat_str owner, acl;
};

// A relation's columns lie together in the columns, in attnum order (first_column on).
struct cat_column {
    uint32_t rel_oid;
    cat_str name, type;
    cat_str def;  // the server's text of the default or generation expression
    cat_str collation, options, comment;
    cat_str acl;  // the column's own privileges, or 0
    cat_str fdw_options;  // a foreign table's column: its OPTIONS, as a foreign table's are
    int32_t identity_sequence;  // an identity column's sequence (an index), or -1
    int16_t attnum;
    int16_t stattarget;  // -1 for the default
    char identity;       // 'a', 'd' or 0
    char generated;      // 's' or 0
    char storage;        // when it differs from the type's, else 0
    char compression;    // 'p', 'l' or 0
    bool notnull, local;
    bool inherited;  // a parent has the column too
};

struct cat_constraint {
    uint32_t oid, rel_oid, type_oid, index_oid;
    cat_str name;
    cat_str def;  // the server's text of the definition
    cat_str comment;
    // A primary key whose definition says nothing but its columns: those columns, each in
    // double quotes, as the table's own line has always written them.
    cat_str plain_key;
    char kind;  // 'c', 'f', 'p', 'u', 'x'
    bool validated, local, cloned;
    // An index constraint of the same table before it (primary key first, then by name) has
    // the same key: one CREATE TABLE would make the two one, so this one is added after it.
    bool repeats_key;
};

struct cat_index {
    uint32_t oid, rel_oid;
    uint32_t parent_oid;  // a partition's index: the partitioned table's it attaches to, or 0
    cat_str name;
    cat_str def;  // the server's CREATE INDEX text; empty for the index of a constraint
    cat_str comment;
    bool clustered, replident, of_constraint;
};

struct cat_trigger {
    uint32_t oid, rel_oid;
    uint32_t parent_oid;  // the partitioned table's trigger that this one copies, or 0
    cat_str name, def, comment;
    char enabled, parent_enabled;
    bool cloned;
};

struct cat_rule {
    uint32_t oid, rel_oid;
    cat_str name, def, comment;
    char enabled;
    bool view_body;  // a view's _RETURN rule: part of the view
};

struct cat_policy {
    uint32_t oid, rel_oid;
    cat_str name, roles, qual, check, comment;
    char cmd;
    bool permissive;
};

struct cat_statistics {
    uint32_t oid, rel_oid;
    int32_t schema;
    cat_str name, def, comment;
    cat_str owner;
    int32_t target;  // -1 for the default
};

// An event trigger: of the database, in no schema.
struct cat_event_trigger {
    uint32_t oid, function_oid;
    cat_str name, event, comment;
    cat_str owner;
    cat_str tags;  // WHEN TAG IN's quoted tags, ", " between; empty for none
    char enabled;  // 'O', 'D', 'R', 'A'
};

// A large object: of the database, in no schema. The owner's name and the access list (as the
// server prints aclitem[]) are kept for the lines that set them.
struct cat_large_object {
    uint32_t oid;
    cat_str owner, acl, comment;
};

// A setting stored for the database: for every role (role empty) or for one role in it.
struct cat_database_setting {
    cat_str role, name, value;  // the value as the server keeps it
};
// The kinds of object written as the statements the server formats for each, one record for all
// of them, ranked by kind in this order.
enum definition_kind : uint8_t {
    DEF_OPERATOR,
    DEF_OPFAMILY,  // before its classes
    DEF_OPCLASS,
    DEF_TS_PARSER,  // parsers and templates before the dictionaries and configurations
    DEF_TS_TEMPLATE,
    DEF_TS_DICTIONARY,
    DEF_TS_CONFIGURATION,
    DEF_KINDS
};

struct cat_definition {
    uint32_t oid;
    int32_t schema;
    uint8_t kind;        // definition_kind
    cat_str name;        // as in the catalog
    cat_str signature;   // what COMMENT ON and DROP name it by after its kind's words
    cat_str def;         // the statements that make it
    cat_str owner;       // the owner's name; empty for parsers and templates, which have none
    cat_str comment;
};

// OPERATOR, OPERATOR FAMILY, ..., TEXT SEARCH CONFIGURATION: how COMMENT ON and DROP name a kind.
const char *definition_word(uint8_t kind);
// The kind whose catalog pg_depend names by klass, or -1.
int32_t definition_kind_of(uint32_t klass);
// A foreign-data wrapper, a foreign server and a user mapping: of the database, in no schema.
// Options are quoted name 'value' pieces, ",\n    " between, in name order.
struct cat_fdw {
    uint32_t oid, handler_oid, validator_oid;
    cat_str name, handler, validator, options, comment;
    cat_str owner, acl;  // the owner's name and the ACL's text, for the owners and privileges
};

struct cat_server {
    uint32_t oid, fdw_oid;
    cat_str name, fdw, type, version, options, comment;
    cat_str owner, acl;
};

struct cat_user_mapping {
    uint32_t server_oid;
    cat_str role;     // the role's name; empty for PUBLIC
    cat_str options;  // without a password, which the script never carries
};

// What a foreign table adds to its relation: its server and options.
struct cat_foreign_table {
    uint32_t rel_oid, server_oid;
    cat_str server, options;
    cat_str owner, acl;
};

// A publication, of the database; its tables and schemas are its members.
struct cat_publication {
    uint32_t oid;
    cat_str name, comment, owner;
    cat_str publish;  // the actions published, as publish = '...' names them
    bool all_tables, via_root;
};

// A table of a publication (with its column list and row filter, where it has them), or with
// rel_oid 0 a schema of one (FOR TABLES IN SCHEMA).
struct cat_publication_member {
    uint32_t pub_oid, rel_oid;
    int32_t schema;
    cat_str columns, qual;
};

// A subscription of the database, as the script creates it: not connected, so disabled.
struct cat_subscription {
    uint32_t oid;
    cat_str name, conninfo, comment, owner;
    cat_str publications;  // quoted where they need it, ", " between
    cat_str slot;          // empty for NONE
    cat_str options;       // the WITH options other than connect and slot_name, ", " before each
};

// A security label, on an object of the model: what COMMENT ON would name (target, and the
// object's index in its kind's list; a column's for a column).
struct cat_security_label {
    uint8_t target;  // comment_target
    int32_t object;
    cat_str provider, label;
};

struct cat_sequence_numbers {
    int64_t start, increment, max, min, cache;
};

struct cat_sequence {
    uint32_t oid;
    int32_t schema;
    cat_str name;   // as in the catalog
    cat_str ident;  // quoted only where the server would quote it, as the script names it
    cat_str type, comment;
    cat_str owner, acl;
    cat_sequence_numbers numbers;
    int64_t last_value;
    uint32_t owner_rel;  // the table of OWNED BY or of the identity column, or 0
    int16_t owner_col;
    bool cycle, unlogged, readable;
    bool positioned;  // last_value and called hold the position
    bool called;
    char owner_kind;  // 'a' owned by a column, 'i' an identity column's, or 0
};

// A row of pg_default_acl: the privileges that objects of a kind get when role creates them, in
// one schema or (schema -1) in all.
struct cat_default_acl {
    cat_str role, acl;
    int32_t schema;
    char objtype;  // 'r' tables, 'S' sequences, 'f' functions, 'T' types, 'n' schemas
};

// A row of pg_depend: the object (classid, objid) depends on (refclassid, refobjid), the
// catalogs by their CLASS_* OIDs.
struct cat_dep {
    uint32_t classid, objid, refclassid, refobjid;
};

// An OID to a model array index, within one catalog (each map holds the objects of one): an
// open-addressing table, at most three quarters full.
struct cat_map_slot {
    uint32_t oid;  // 0 for a free slot
    int32_t value;
};
struct cat_map {
    cat_map_slot *slots;
    uint32_t cap;  // a power of two, or 0
    uint32_t count;
};

struct catalog {
    char *arena;
    size_t arena_len, arena_cap;
    int32_t server_major;
    bool listed;  // the tables come from the selected schemas, not from a given list
    // The selection narrows no schema (the default, or a pattern *): the database's own objects
    // outside the schemas (foreign-data wrappers, servers, publications, ...) are written.
    bool database_wide;
    int64_t large_objects;  // the database's count, read with the schemas
    cat_str database_comment;
    cat_list<cat_database_setting> database_settings;
    cat_list<cat_schema> schemas;
    cat_list<cat_extension> extensions;
    cat_list<cat_extension_config> extension_configs;
    cat_list<cat_collation> collations;
    cat_list<cat_type> types;
    cat_list<cat_function> functions;
    cat_list<cat_relation> relations;
    cat_list<cat_column> columns;
    cat_list<cat_constraint> constraints;
    cat_list<cat_index> indexes;
    cat_list<cat_trigger> triggers;
    cat_list<cat_rule> rules;
    cat_list<cat_policy> policies;
    cat_list<cat_statistics> statistics;
    cat_list<cat_sequence> sequences;
    cat_list<cat_event_trigger> event_triggers;
    cat_list<cat_access_method> access_methods;
    cat_list<cat_cast> casts;
    cat_list<cat_transform> transforms;
    cat_list<cat_conversion> conversions;
    cat_list<cat_large_object> large_object_list;  // read only when the script writes them
    cat_list<cat_definition> definitions;
    cat_list<cat_default_acl> default_acls;
    cat_list<cat_fdw> fdws;
    cat_list<cat_server> servers;
    cat_list<cat_user_mapping> user_mappings;
    cat_list<cat_foreign_table> foreign_tables;
    cat_list<cat_publication> publications;
    cat_list<cat_publication_member> publication_members;
    cat_list<cat_subscription> subscriptions;
    cat_list<cat_security_label> security_labels;
    // The database's subscriptions left out because the role cannot read their connection
    // strings (only a superuser can), as the server's own dump leaves them out.
    int64_t subscriptions_unread;
    cat_list<cat_dep> deps;
    // Lookups: schemas, relations (tables, views, composite relations), sequences, indexes by
    // their pg_class or pg_namespace OID; types (their array types and the row types of
    // relations resolve to them or to the relation), functions, constraints, rules and so on by
    // theirs; a column by its default's pg_attrdef OID.
    cat_map schema_map, relation_map, sequence_map, index_map, type_map, row_type_map, function_map,
        constraint_map, attrdef_map, rule_map, trigger_map, policy_map, statistics_map,
        collation_map, access_method_map;
    cat_map definition_map[DEF_KINDS];  // per kind of definition, by its OID
    cat_map foreign_table_map;  // a foreign table's record by its relation's OID
};

// --- storage (catalog/model.cpp) ---
// The text at an offset.
inline const char *cat_text(const catalog *cat, cat_str s) {
    assert(s == 0 || (cat->arena && s < cat->arena_len));  // an offset that cat_store gave
    return cat->arena ? cat->arena + s : "";
}
// Copies len bytes into the arena; 0 (and the empty text) for a NULL or empty value, or when
// memory runs out, which *failed tells.
cat_str cat_store(catalog *cat, const char *bytes, size_t len, bool *failed);
// A new zero-filled record at the end of the list, or NULL when memory runs out.
void *cat_grow(void **at, int32_t *count, int32_t *cap, size_t size);
template <typename T>
inline T *cat_push(cat_list<T> *l) {
    return static_cast<T *>(
        cat_grow(reinterpret_cast<void **>(&l->at), &l->count, &l->cap, sizeof(T)));
}
// The bounds a sequence of the type (as the server formats it) gets when none are given.
void cat_type_bounds(const char *type, int64_t *lo, int64_t *hi);
// 0, or -1 when memory runs out.
int cat_map_put(cat_map *m, uint32_t oid, int32_t value);
// The value, or -1.
int32_t cat_map_get(const cat_map *m, uint32_t oid);
void catalog_free(catalog *cat);

// The name of an object of a schema as the script writes it: "name" in public, "schema"."name"
// elsewhere, with double quotes doubled. Appended to out; 0, or -1 when memory runs out.
struct dump_text;
// "schema"."name" of a relation, always qualified, as the queries name it (public for a relation
// known only by its given name). 0, or -1 when memory runs out.
int cat_table_name(const catalog *cat, const cat_relation *rel, dump_text *out);
int cat_qualified(const catalog *cat, int32_t schema, const char *name, dump_text *out);
// The same with the server's quoting of a sequence's name, as today's sequence lines have it.
int cat_sequence_name(const catalog *cat, const cat_sequence *seq, dump_text *out);
const cat_relation *cat_relation_of(const catalog *cat, uint32_t oid);
// The foreign table of a relation, or NULL; a server's index by its OID (there are few), or -1.
const cat_foreign_table *cat_foreign_table_of(const catalog *cat, uint32_t rel_oid);
int32_t cat_server_index(const catalog *cat, uint32_t oid);

// --- selection (schema_select.cpp) ---
// 1 when the pattern matches the name the way the database's own dump tool reads -n: letters
// outside double quotes fold to lower case, "" inside them is one quote, * matches any run of
// characters and ? any one.
int schema_pattern_match(const char *pattern, const char *name);
// pg_catalog, information_schema, pg_toast* and pg_temp*, which no pattern selects.
bool schema_is_system(const char *name);
// Marks the schemas the configuration selects: those that its patterns match (public without
// any) and its excluding patterns do not. 0, or -1 with the text of the failure in why when a
// pattern matches no schema; select_schemas fails the run with it.
int choose_schemas(const dump_config *cfg, catalog *cat, char *why, size_t why_cap);
int select_schemas(dump_job *s, catalog *cat);
// 1 when a table pattern (schema.table, each part a pattern as above; unqualified, a table of
// public) matches the table name of the catalog's schema. With plain_exact, a pattern that holds
// none of " . * ? is a name of public matched as it is, as the tables key has always read it.
int table_pattern_match(const char *pattern, const catalog *cat, int32_t schema,
                        const char *name, bool plain_exact);
// Whether the tables key gives names alone (of public, each as it is), which are locked and read
// by name; patterns are matched against a list of the tables first.
bool tables_by_name(const dump_config *cfg);
// 0, or -1 after worker_fail when a table pattern has more than one dot outside quotes.
int table_patterns_valid(dump_job *s);
// What the configuration's table patterns make of a relation: whether it is dumped, whether
// without its rows, and for a given list the first of its patterns that matches it (then hits,
// when given, marks each pattern that matches it, excluded or not).
struct relation_choice {
    bool dumped, no_data;
    int32_t list_pos;
};
relation_choice choose_relation(const dump_config *cfg, const catalog *cat, int32_t schema,
                                const char *name, char kind, bool *hits);
// 0, or -1 after worker_fail naming the first given pattern that no hit marks.
int table_hits_check(dump_job *s, const bool *hits);

// --- reading (catalog/read.cpp, a file per kind beside it) ---
// The schemas and the tables of the selected ones from pg_namespace and pg_class alone (the
// other relations and every text left out), which takes no table's lock: the list of the tables
// to lock before the snapshot. 0, or -1 after worker_fail.
int catalog_read_tables(dump_job *s, pg_conn *conn, catalog *cat);
// The schemas and the relations to dump: the first query takes the snapshot. 0, or -1 after
// worker_fail.
int catalog_read_selection(dump_job *s, pg_conn *conn, catalog *cat);
// Every other part of the model, once the tables are locked. A query that ahead is read ahead
// on another connection (see par_prefetch) is taken from there. 0, or -1 after worker_fail.
struct par_prefetch;
int catalog_read_objects(dump_job *s, pg_conn *conn, catalog *cat, par_prefetch *ahead);
// The queries that catalog_read_objects will send whose text the selection alone fixes (and,
// once domains_known, the domains read), each with the search path it runs under, added to
// ahead. 0, or -1 after worker_fail.
int catalog_objects_queries(dump_job *s, catalog *cat, par_prefetch *ahead,
                            bool domains_known);

// --- plan (plan.cpp) ---
enum item_kind : uint8_t {
    ITEM_DATABASE,  // the database's comment and settings, for a restore that creates it
    ITEM_SETTINGS,
    ITEM_SCHEMA,
    ITEM_COLLATION,
    ITEM_EXTENSION,
    ITEM_SHELL_TYPE,  // a base type's name, before the functions its definition names
    ITEM_TYPE,
    ITEM_FUNCTION,
    ITEM_ACCESS_METHOD,
    ITEM_CAST,
    ITEM_TRANSFORM,
    ITEM_CONVERSION,
    ITEM_DEFINITION,
    ITEM_FDW,
    ITEM_SERVER,
    ITEM_USER_MAPPING,
    ITEM_SEQUENCE,
    ITEM_TABLE,
    ITEM_EXTENSION_ROWS,  // an extension's configuration rows, or its sequence's position
    ITEM_DEFAULT,
    ITEM_SEQUENCE_SET,
    ITEM_OWNED_BY,
    ITEM_TABLE_ALTER,
    ITEM_ATTACH,
    ITEM_INDEX,
    ITEM_INDEX_ATTACH,
    ITEM_STATISTICS,
    ITEM_CONSTRAINT,
    ITEM_TRIGGER,
    ITEM_RULE,
    ITEM_VIEW,
    ITEM_VIEW_BODY,  // the real query of a view first made as a placeholder (a loop's repair)
    ITEM_RLS,
    ITEM_POLICY,
    // Privileges after everything they are on, and before the refreshes, which run a view's
    // query with its owner's privileges.
    ITEM_ACL,          // an object's (its target and index as a comment's)
    ITEM_DEFAULT_ACL,  // a row of pg_default_acl
    ITEM_REFRESH,
    ITEM_PUBLICATION,
    ITEM_PUBLICATION_MEMBER,
    ITEM_SUBSCRIPTION,
    ITEM_COMMENT,
    // Large objects: each one's creation and comment, then one block with all their data.
    ITEM_LARGE_OBJECT,
    ITEM_LARGE_OBJECT_DATA,
    ITEM_SECURITY_LABEL,  // index: the label; target: what its object is, as a comment's
    // Last: one made earlier would fire on the script's own statements as they restore.
    ITEM_EVENT_TRIGGER,
    ITEM_KINDS
};

// What a comment is on.
enum comment_target : uint8_t {
    ON_SCHEMA,
    ON_EXTENSION,
    ON_TYPE,
    ON_FUNCTION,
    ON_SEQUENCE,
    ON_RELATION,
    ON_COLUMN,
    ON_CONSTRAINT,
    ON_INDEX,
    ON_TRIGGER,
    ON_RULE,
    ON_POLICY,
    ON_STATISTICS,
    ON_COLLATION,
    ON_EVENT_TRIGGER,
    ON_ACCESS_METHOD,
    ON_CAST,
    ON_TRANSFORM,
    ON_CONVERSION,
    ON_DEFINITION,
    ON_LARGE_OBJECT,  // for its owner and privileges: its comment is written with it
    ON_FDW,
    ON_SERVER,
    ON_PUBLICATION,
    ON_SUBSCRIPTION
};

struct plan_item {
    uint8_t kind;    // item_kind
    uint8_t target;  // comment_target, for comments
    int32_t index;   // into the model array of its kind; for comments on columns, the column's
};

struct dump_plan {
    plan_item *items;
    int32_t count, cap;
    int32_t *order;  // item indexes in the order they are written
    int32_t tables;  // table items
    // Per sequence: the table whose section creates it (a column default draws on it), or -1.
    int32_t *sequence_home;
    // Per relation: whether a table item writes it.
    bool *dumped;
    // Per relation, as runs (first, count) in the lists: the constraints its CREATE TABLE holds,
    // primary key first and then by name, and the sequences its section creates, in the order
    // of the columns that draw on them.
    int32_t *constraint_first, *constraint_count, *constraint_list;
    int32_t *home_first, *home_count, *home_list;
    // Per relation, as runs: its triggers not in their default state, which a rows-only script
    // that disables the triggers around the rows sets again after enabling them all; NULL when
    // it does not.
    int32_t *state_first, *state_count, *state_list;
    // Per column: a default that its CREATE TABLE leaves out and an item sets later, because it
    // calls a function that needs the table first.
    bool *deferred_default;
    // Per relation: a view made first as a placeholder with its columns and their types, which
    // an ITEM_VIEW_BODY replaces with its query once what the query reads exists (a function
    // that reads the view); NULL when none is.
    bool *placeholder_view;
};

// Whether a table's CREATE TABLE holds the constraint (else it follows the rows, or the table
// gets it from a parent).
bool constraint_inline(const cat_relation *rel, const cat_constraint *c);

// Builds and orders the items for what the configuration asks to write, and drops the model's
// dependencies, which only the plan reads. 0, or -1 after worker_fail.
int plan_build(dump_job *s, catalog *cat, dump_plan *plan);
void plan_free(dump_plan *plan);
