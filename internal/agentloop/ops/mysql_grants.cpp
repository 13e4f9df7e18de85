#include "internal/agentloop/ops/mysql_grants.h"

#include <array>

#include "internal/base/strings.h"

namespace tavrin::ops {

namespace {

// One piece of a grant line. A quoted piece holds its text without the
// quotes and with the doubled quote (or, in a string, the backslash escape)
// undone, so that a name holding " ON " or " TO " is never read as a word.
struct token {
  enum class Kind { Word, Quoted, Punct };
  Kind kind = Kind::Word;
  std::string text;
};

constexpr std::string_view kPunct = ",.()@*";

bool isQuote(char c) { return c == '`' || c == '\'' || c == '"'; }

// The pieces of a line; none when a quote is left open.
std::optional<std::vector<token>> tokenize(std::string_view s) {
  std::vector<token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++i;
    } else if (kPunct.find(c) != std::string_view::npos) {
      out.push_back({token::Kind::Punct, std::string(1, c)});
      ++i;
    } else if (isQuote(c)) {
      std::string text;
      bool closed = false;
      for (++i; i < s.size(); ++i) {
        if (s[i] == c) {
          if (i + 1 < s.size() && s[i + 1] == c) {  // a doubled quote is one quote
            text += c;
            ++i;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        // Strings take backslash escapes; names in backquotes do not (a
        // database pattern keeps its "\_" as the server stores it).
        if (c == '\'' && s[i] == '\\' && i + 1 < s.size()) ++i;
        text += s[i];
      }
      if (!closed) return std::nullopt;
      out.push_back({token::Kind::Quoted, std::move(text)});
    } else {
      size_t j = i;
      while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\r' && s[j] != '\n' &&
             kPunct.find(s[j]) == std::string_view::npos && !isQuote(s[j])) {
        ++j;
      }
      out.push_back({token::Kind::Word, std::string(s.substr(i, j - i))});
      i = j;
    }
  }
  return out;
}

bool isWord(const token& t, std::string_view word) {
  return t.kind == token::Kind::Word && EqualFoldAscii(t.text, word);
}
bool isPunct(const token& t, char c) { return t.kind == token::Kind::Punct && t.text.size() == 1 && t.text[0] == c; }

// The object type words that may stand between ON and the object: each
// names a table or a routine, never a database.
constexpr std::array<std::string_view, 4> kObjectTypes = {"TABLE", "FUNCTION", "PROCEDURE", "PACKAGE"};

// A character of a name or a pattern. A byte that is not valid UTF-8 stands
// for itself, apart from every character.
using unit = char32_t;
constexpr unit kRawByte = 0x200000;

std::vector<unit> units(std::string_view s) {
  std::vector<unit> out;
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const size_t n = DecodeUTF8(s, i, &cp);
    if (n == 0) {
      out.push_back(kRawByte + static_cast<unsigned char>(s[i]));
      ++i;
    } else {
      out.push_back(cp);
      i += n;
    }
  }
  return out;
}

}  // namespace

bool mysqlScope::has(std::string_view priv) const {
  return privs.contains(std::string(priv)) || privs.contains("ALL PRIVILEGES") || privs.contains("ALL");
}

void mysqlScope::merge(const mysqlScope& other) {
  privs.insert(other.privs.begin(), other.privs.end());
  grantOpt = grantOpt || other.grantOpt;
}

std::optional<grantLine> parseGrantLine(std::string_view line) {
  auto toks = tokenize(TrimSpace(line));
  if (!toks || toks->empty() || !isWord(toks->front(), "GRANT")) return std::nullopt;
  const std::vector<token>& t = *toks;

  grantLine g;
  // The privileges, up to ON. A column list in parentheses belongs to the
  // privilege before it and names no privilege of its own.
  std::vector<std::string> words;
  auto endPrivilege = [&] {
    if (words.empty()) return false;
    const std::string name = Join(words, " ");
    if (name == "GRANT OPTION") g.privileges.grantOpt = true;
    g.privileges.privs.insert(name);
    words.clear();
    return true;
  };
  size_t i = 1;
  int depth = 0;
  for (; i < t.size(); ++i) {
    if (depth > 0) {
      if (isPunct(t[i], '(')) ++depth;
      if (isPunct(t[i], ')')) --depth;
      continue;
    }
    if (isPunct(t[i], '(')) {
      ++depth;
    } else if (isWord(t[i], "ON")) {
      break;
    } else if (isPunct(t[i], ',')) {
      if (!endPrivilege()) return std::nullopt;
    } else if (t[i].kind == token::Kind::Word && !isWord(t[i], "TO")) {
      words.push_back(AsciiUpper(t[i].text));
    } else {
      // A quoted name or TO before any ON: a role granted to the account.
      return std::nullopt;
    }
  }
  if (i == t.size() || !endPrivilege()) return std::nullopt;

  // The object, up to TO.
  size_t j = ++i;
  while (j < t.size() && !isWord(t[j], "TO")) ++j;
  if (j == t.size()) return std::nullopt;
  const std::vector<token> object(t.begin() + static_cast<std::ptrdiff_t>(i),
                                  t.begin() + static_cast<std::ptrdiff_t>(j));
  bool typed = false;
  for (std::string_view type : kObjectTypes) typed = typed || (!object.empty() && isWord(object.front(), type));
  if (!typed && object.size() == 3 && isPunct(object[1], '.') && isPunct(object[2], '*')) {
    if (isPunct(object[0], '*')) {
      g.scope = grantLine::Scope::Global;
    } else if (object[0].kind != token::Kind::Punct) {
      g.scope = grantLine::Scope::Database;
      g.pattern = object[0].text;
    }
  }

  // WITH ... GRANT OPTION after the account.
  bool with = false;
  for (size_t k = j + 1; k < t.size(); ++k) {
    if (isWord(t[k], "WITH")) with = true;
    if (with && k + 1 < t.size() && isWord(t[k], "GRANT") && isWord(t[k + 1], "OPTION")) g.privileges.grantOpt = true;
  }
  return g;
}

std::string unescapeBatchLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    const char next = i + 1 < line.size() ? line[i + 1] : 'x';
    if (line[i] == '\\' && (next == '\\' || next == 't' || next == 'n' || next == '0')) {
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next == '0' ? '\0' : '\\';
      ++i;
    } else {
      out += line[i];
    }
  }
  return out;
}

mysqlGrants parseMysqlGrants(const std::vector<std::string>& lines) {
  mysqlGrants out;
  for (const std::string& line : lines) {
    auto g = parseGrantLine(unescapeBatchLine(line));
    if (!g) continue;
    if (g->scope == grantLine::Scope::Global) {
      out.global.merge(g->privileges);
    } else if (g->scope == grantLine::Scope::Database) {
      out.databases.push_back({g->pattern, g->privileges});
    }
  }
  return out;
}

bool mysqlLike(std::string_view pattern, std::string_view name) {
  // The pattern as items: a literal character, any one character, any run.
  enum class kind { Literal, One, Run };
  struct item {
    kind k;
    unit c;
  };
  const std::vector<unit> p = units(pattern);
  std::vector<item> items;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\' && i + 1 < p.size()) {
      items.push_back({kind::Literal, p[++i]});
    } else if (p[i] == '%') {
      items.push_back({kind::Run, 0});
    } else if (p[i] == '_') {
      items.push_back({kind::One, 0});
    } else {
      items.push_back({kind::Literal, p[i]});
    }
  }
  const std::vector<unit> n = units(name);
  // Greedy match that returns to the last run on a mismatch: at most
  // pattern length × name length steps.
  size_t pi = 0;
  size_t ni = 0;
  size_t runAt = items.size();
  size_t runFrom = 0;
  while (ni < n.size()) {
    if (pi < items.size() && items[pi].k == kind::Run) {
      runAt = pi++;
      runFrom = ni;
    } else if (pi < items.size() && (items[pi].k == kind::One || items[pi].c == n[ni])) {
      ++pi;
      ++ni;
    } else if (runAt != items.size()) {
      pi = runAt + 1;
      ni = ++runFrom;
    } else {
      return false;
    }
  }
  while (pi < items.size() && items[pi].k == kind::Run) ++pi;
  return pi == items.size();
}

mysqlScope effectiveScope(const mysqlGrants& grants, std::string_view database) {
  mysqlScope s = grants.global;
  for (const mysqlDBScope& db : grants.databases) {
    if (mysqlLike(db.pattern, database)) s.merge(db.scope);
  }
  return s;
}

std::vector<std::string> mysqlGrantsMissing(const std::vector<std::string>& lines,
                                            const std::vector<std::string>& databases) {
  const mysqlGrants grants = parseMysqlGrants(lines);
  std::vector<std::string> missing;
  if (!grants.global.has("CREATE USER")) missing.emplace_back("CREATE USER");
  for (const std::string& db : databases) {
    const mysqlScope s = effectiveScope(grants, db);
    for (std::string_view priv : {"CREATE", "DROP", "ALTER"}) {
      if (!s.has(priv)) missing.push_back(std::string(priv) + " on " + db);
    }
    if (!s.grantOpt) missing.push_back("GRANT OPTION on " + db);
  }
  return missing;
}

replicationGrants mysqlReplicationGrants(const std::vector<std::string>& lines) {
  const mysqlScope global = parseMysqlGrants(lines).global;
  return {.client = global.has("REPLICATION CLIENT") || global.has("BINLOG MONITOR"),
          .slave = global.has("REPLICATION SLAVE") || global.has("REPLICATION REPLICA")};
}

}  // namespace tavrin::ops
