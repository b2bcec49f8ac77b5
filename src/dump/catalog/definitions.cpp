// The record of the kinds written as the statements the server formats for each (operators and
// more): read by one query per kind, each in a file of its own, into one list with a lookup per
// kind; and the words by which COMMENT ON and DROP name each kind.
#include "dump/catalog/read.h"

namespace {

struct definition_class {
    uint32_t klass;
    const char *word;
};

// By definition_kind.
const definition_class DEFINITION_CLASSES[DEF_KINDS] = {
    {CLASS_OPERATOR, "OPERATOR"},
    {CLASS_OPFAMILY, "OPERATOR FAMILY"},
    {CLASS_OPCLASS, "OPERATOR CLASS"},
    {CLASS_TS_PARSER, "TEXT SEARCH PARSER"},
    {CLASS_TS_TEMPLATE, "TEXT SEARCH TEMPLATE"},
    {CLASS_TS_DICT, "TEXT SEARCH DICTIONARY"},
    {CLASS_TS_CONFIG, "TEXT SEARCH CONFIGURATION"},
};

}  // namespace

const char *definition_word(uint8_t kind) {
    assert(kind < DEF_KINDS);
    return DEFINITION_CLASSES[kind].word;
}

int32_t definition_kind_of(uint32_t klass) {
    for (int32_t k = 0; k < DEF_KINDS; k++)
        if (DEFINITION_CLASSES[k].klass == klass) return k;
    return -1;
}

namespace catalog_read {

int definition_row(reader *r, const pg_value *v, uint8_t kind) {
    catalog *cat = r->cat;
    cat_definition *x = cat_push(&cat->definitions);
    if (!x) return -1;
    x->oid = oid_of(v[0]);
    x->schema = schema_of(cat, oid_of(v[1]));
    x->kind = kind;
    x->name = text_of(r, v[2]);
    x->signature = text_of(r, v[3]);
    x->def = text_of(r, v[4]);
    x->owner = text_of(r, v[5]);
    x->comment = text_of(r, v[6]);
    return cat_map_put(&cat->definition_map[kind], x->oid, cat->definitions.count - 1);
}

int read_definitions(reader *r) {
    return read_operators(r) || read_operator_families(r) || read_operator_classes(r) ||
                   read_operator_members(r) || read_ts_parsers(r) || read_ts_templates(r) ||
                   read_ts_dictionaries(r) || read_ts_configurations(r)
               ? -1
               : 0;
}

}  // namespace catalog_read
