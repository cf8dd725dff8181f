#!/usr/bin/env bash
# floors_links.sh --parts <parts file> --objects <objects file> [--allow <file>] [--nm <nm>]
#                 [--stamp <file>] [--print | --update | --summary]
#
# The floors at link level: reads the symbols of every part's objects with nm and finds each
# reference from an object of part P to a symbol that part Q defines. The reference is upward
# when Q is neither P nor a part P declares (zorva_part DEPENDS). The include check cannot see
# these: a header on a lower floor may declare what a higher floor defines.
#
# A symbol resolves the way the linker resolves it: to its strong definitions, or, when it has
# none, to its weak ones, so a stand-in (ZORVA_STANDIN) defined in an upper folder and called
# from below is an upward reference too. Functions and data count alike; symbols no part defines
# (the kernel's, the C++ library's) are not the floors' concern.
#
# The parts file holds one line per part (name|folder|dep,dep,...), the objects file one line per
# object ("<part> <path>"). The allow file holds the upward references tolerated while they wait
# for an interface table, one "<caller part> <callee part> <symbol, demangled>" per line
# (# comments). Modes:
#   (default)  fail on an upward reference that is not allowed and on an allowed one that no
#              longer exists, so the list only shrinks; write the stamp when it passes
#   --print    print the current upward references in the allow file's format, with the counts
#   --update   rewrite the allow file without the entries that no longer match (it adds none)
#   --summary  print the counts only: edges, symbols, mutual pairs, the allow file's length
set -euo pipefail
export LC_ALL=C

parts="" objects="" allow="" stamp="" mode=check nm_tool=nm
while [ $# -gt 0 ]; do
  case "$1" in
    --parts) parts=$2; shift 2 ;;
    --objects) objects=$2; shift 2 ;;
    --allow) allow=$2; shift 2 ;;
    --stamp) stamp=$2; shift 2 ;;
    --nm) nm_tool=$2; shift 2 ;;
    --print) mode=print; shift ;;
    --update) mode=update; shift ;;
    --summary) mode=summary; shift ;;
    *) echo "floors_links: unknown argument '$1'" >&2; exit 2 ;;
  esac
done
if [ -z "$parts" ] || [ -z "$objects" ]; then
  echo "floors_links: --parts and --objects are required" >&2
  exit 2
fi
if [ "$mode" = update ] && [ -z "$allow" ]; then
  echo "floors_links: --update needs --allow" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "<object>: <symbol> <type> ..." for every object, in the objects file's order.
awk 'NF >= 2 { print $2 }' "$objects" > "$work/objs"
if [ -s "$work/objs" ]; then
  tr '\n' '\0' < "$work/objs" | xargs -0 "$nm_tool" -P -A > "$work/nm"
else
  : > "$work/nm"
fi

# Every cross-part reference: "<caller> <callee> <mangled> <first object> <upward 0|1>".
awk -v parts_file="$parts" -v objects_file="$objects" '
  BEGIN {
    while ((getline line < parts_file) > 0) {
      n = split(line, f, "|")
      if (f[1] == "") continue
      if (n >= 3 && f[3] != "") {
        m = split(f[3], d, ",")
        for (i = 1; i <= m; i++) declared[f[1] "," d[i]] = 1
      }
    }
    while ((getline line < objects_file) > 0) {
      split(line, f, " ")
      if (f[2] != "") part_of[f[2]] = f[1]
    }
  }
  {
    obj = $1; sub(/:$/, "", obj)
    sym = $2; type = $3
    p = part_of[obj]
    if (p == "") next
    if (type == "U" || type == "w" || type == "v") {
      if (!((p, sym) in first)) { first[p, sym] = obj; refs[++nrefs] = p SUBSEP sym }
    } else if (type ~ /^[TDBRGSCui]$/) {
      strong[sym] = strong[sym] " " p
    } else if (type == "W" || type == "V") {
      weak[sym] = weak[sym] " " p
    }
  }
  END {
    for (i = 1; i <= nrefs; i++) {
      split(refs[i], k, SUBSEP); p = k[1]; sym = k[2]
      defs = (sym in strong) ? strong[sym] : weak[sym]
      if (defs == "") continue
      n = split(defs, d, " ")
      ok = 0
      for (j = 1; j <= n; j++) if (d[j] == p || ((p "," d[j]) in declared)) ok = 1
      delete seen
      for (j = 1; j <= n; j++) {
        q = d[j]
        if (q == p || (q in seen)) continue
        seen[q] = 1
        print p, q, sym, first[p, sym], ok ? 0 : 1
      }
    }
  }' "$work/nm" > "$work/refs"

# The demangled name beside each reference; the mangled one stays the key within this run.
cut -d' ' -f3 "$work/refs" | c++filt > "$work/names"
paste -d'\t' "$work/refs" "$work/names" > "$work/joined"

# The current upward set, "<caller> <callee> <symbol>" sorted and unique, and the first object
# that references each.
awk -F'\t' '{ split($1, f, " "); if (f[5] == 1) print f[1] " " f[2] " " $2 "\t" f[4] }' \
  "$work/joined" | sort -t$'\t' -k1,1 -u > "$work/upward_objs"
cut -f1 "$work/upward_objs" > "$work/upward"

read_allow() {
  if [ -n "$allow" ] && [ -f "$allow" ]; then
    awk '/^[[:space:]]*(#|$)/ { next }
      { s = $0; sub(/^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+/, "", s); sub(/[ \t]+$/, "", s)
        print $1 " " $2 " " s }' "$allow" | sort -u
  fi
}
read_allow > "$work/allowed"

summary() {
  local edges symbols mutual
  edges=$(cut -d' ' -f1,2 "$work/upward" | sort -u | wc -l)
  symbols=$(wc -l < "$work/upward")
  # A mutual pair: two parts that reference each other's symbols, whichever way they are declared.
  mutual=$(awk -F'\t' '{ split($1, f, " "); print f[1], f[2] }' "$work/joined" | sort -u |
    awk '{ e[$1 " " $2] = 1 } END { n = 0; for (k in e) { split(k, f, " ");
      if (f[1] < f[2] && ((f[2] " " f[1]) in e)) n++ } print n }')
  echo "floors links: ${edges} upward edges, ${symbols} upward symbols, ${mutual} mutual pairs;" \
       "allow list: $(wc -l < "$work/allowed") entries"
}

case "$mode" in
  print)
    cat "$work/upward"
    summary >&2
    exit 0 ;;
  summary)
    summary
    exit 0 ;;
  update)
    comm -12 "$work/allowed" "$work/upward" > "$work/kept"
    {
      grep -e '^[[:space:]]*#' "$allow" 2>/dev/null || true
      cat "$work/kept"
    } > "$work/new_allow"
    cp "$work/new_allow" "$allow"
    echo "floors links: $allow keeps $(wc -l < "$work/kept") of $(wc -l < "$work/allowed")" \
         "entries; $(comm -23 "$work/upward" "$work/kept" | wc -l) upward reference(s) not on it"
    exit 0 ;;
esac

violations=()
while IFS=$'\t' read -r key obj; do
  read -r p q sym <<< "$key"
  shown_obj=${obj##*/CMakeFiles/zorva_"$p".dir/}
  shown_obj=${shown_obj#./}
  shown_obj=${shown_obj//\/.\//\/}
  violations+=("'$p' references $sym of '$q', which it does not depend on (first in $shown_obj)")
done < <(join -t$'\t' -v1 "$work/upward_objs" "$work/allowed")
while IFS= read -r stale; do
  violations+=("allowed entry '$stale' matches no reference any more: remove it")
done < <(comm -13 "$work/upward" "$work/allowed")

if [ ${#violations[@]} -gt 0 ]; then
  {
    echo "floors links: ${#violations[@]} link(s) break the module's floors:"
    printf '  %s\n' "${violations[@]}"
    echo "A part references only its own symbols and those of the parts it declares in" \
         "src/module/CMakeLists.txt. A call up a floor goes through an interface table that the" \
         "lower floor declares and bring-up fills."
  } >&2
  exit 1
fi
if [ -n "$stamp" ]; then
  summary > "$stamp"
fi
