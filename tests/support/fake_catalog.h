// A scripted server's answers to the dump's catalog queries, for the fake-server tests: each
// query found by a function or column that only it names, answered with a result of its width;
// the catalog is that of tables t, u, ... of public, each with one NOT NULL integer a (and the
// list of those tables that the dump locks before its snapshot).
#pragma once

#include <string>
#include <vector>

#include "fake_server.h"

struct catalog_answer {
    const char *marker;
    int columns;
    std::vector<std::vector<std::string>> rows;  // NULL written as "\\N"
};

inline std::string fake_command_done(const char *tag) {
    return fake_frame('C', std::string(tag) + '\0') + fake_frame('Z', "T");
}

// The whole answer: description, rows, completion, ready.
inline std::string answer_of(const catalog_answer &a) {
    std::vector<std::string> names;
    for (int i = 0; i < a.columns; i++) names.push_back("c" + std::to_string(i));
    std::string out = fake_frame('T', row_description(names));
    for (const auto &row : a.rows) {
        std::vector<bool> nulls;
        for (const auto &v : row) nulls.push_back(v == "\\N");
        out += fake_frame('D', data_row(row, nulls));
    }
    return out + fake_command_done("SELECT");
}

inline std::vector<catalog_answer> tables_catalog(const std::vector<std::string> &tables) {
    std::vector<catalog_answer> answers = {
        {"pg_largeobject_metadata", 7,
         {{"2200", "public", "\\N", std::to_string(tables.size()), "0", "pg_database_owner", "\\N"}}},
        {"pg_get_partkeydef", 21, {}},
        {"enumsortorder", 21, {}},
        {"pg_get_functiondef", 11, {}},
        {"extcondition", 11, {}},
        {"FROM pg_catalog.pg_extension", 4, {}},
        {"attidentity", 18, {}},
        {"pg_get_indexdef", 9, {}},
        {"pg_get_triggerdef", 8, {}},
        {"pg_get_ruledef", 7, {}},
        {"polwithcheck", 9, {}},
        {"pg_get_statisticsobjdef", 8, {}},
        {"c.collnamespace, c.collname", 10, {}},
        {"t.typisdefined", 17, {}},
        {"FROM pg_catalog.pg_am a", 6, {}},
        {"a.amname <> 'heap'", 2, {}},
        {"FROM pg_catalog.pg_cast c", 10, {}},
        {"FROM pg_catalog.pg_transform t", 9, {}},
        {"FROM pg_catalog.pg_conversion c", 10, {}},
        {"FROM pg_catalog.pg_event_trigger", 8, {}},
        {"pg_db_role_setting", 4, {}},
        {"o.oprcode::", 7, {}},
        {"f.opfmethod", 7, {}},
        {"c.opcmethod", 7, {}},
        {"p.prsstart", 7, {}},
        {"t.tmpllexize", 7, {}},
        {"d.dictinitoption", 7, {}},
        {"c.cfgparser", 7, {}},
        {"f.fdwhandler", 10, {}},
        {"s.srvversion", 10, {}},
        {"pg_user_mappings", 3, {}},
        {"ft.ftserver", 6, {}},
        {"a.attfdwoptions IS NOT NULL", 3, {}},
        {"p.puballtables", 7, {}},
        {"pr.prpubid", 5, {}},
        {"pn.pnpubid", 5, {}},
        {"'subconninfo', 'SELECT'", 2, {{"t", "1"}}},
        {"s.subconninfo", 8, {}},
        {"pg_catalog.pg_seclabel l", 5, {}},
        {"pg_describe_object", 1, {}},
        {"pg_get_constraintdef", 13, {}},
        {"pg_sequence_last_value", 20, {}},
        {"c.relkind FROM pg_catalog.pg_class", 4, {}},
        {"d.refclassid IN", 4, {}},
    };
    for (size_t i = 0; i < tables.size(); i++) {
        std::string oid = std::to_string(16400 + 10 * i);
        answers[1].rows.push_back({oid, "2200", tables[i], "r", "p", "f", "\\N", "\\N", "", "\\N",
                                   "t", "f", "f", "d", "\\N", std::to_string(16402 + 10 * i),
                                   std::to_string(16401 + 10 * i), "\\N", "\\N", "postgres", "\\N"});
        answers[6].rows.push_back({oid, "1", "a", "integer", "t", "\\N", "\\N", "", "", "\\N", "t",
                                   "f", "\\N", "-1", "", "\\N", "\\N", "\\N"});
        answers[answers.size() - 2].rows.push_back({oid, "2200", tables[i], "r"});
    }
    return answers;
}

// The catalog answer of a query, or none.
inline const catalog_answer *answer_for(const std::vector<catalog_answer> &catalog,
                                        const std::string &q) {
    for (const catalog_answer &a : catalog)
        if (q.find(a.marker) != std::string::npos) return &a;
    return nullptr;
}

// A trusting server that answers each simple query from the catalog (others with "SET") until
// the client stops sending them: a dump's whole conversation with a fake of its catalog.
inline void serve_catalog(int fd, const std::vector<catalog_answer> &catalog) {
    if (!fake_trust_startup(fd)) return;
    char type;
    std::string q;
    while (fake_read_msg(fd, &type, &q) && type == 'Q') {
        const catalog_answer *a = answer_for(catalog, q);
        fake_send_raw(fd, a ? answer_of(*a) : fake_command_done("SET"));
    }
}
