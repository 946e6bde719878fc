#include "reports/assets.h"

namespace bugdrop::reports {

// clang-format off
const std::string_view kStyleSheet = R"css(
:root { --fg: #1d2330; --muted: #5d6778; --line: #dde1e8; --bg: #fff; --head: #f4f6f9;
        --accent: #1f5fbf; --bad: #a32020; --chip: #eef2f8; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
       color: var(--fg); background: var(--bg); }
a { color: var(--accent); text-decoration: none; }
a:hover { text-decoration: underline; }
header { display: flex; align-items: center; gap: 16px; padding: 8px 16px;
         border-bottom: 1px solid var(--line); background: var(--head); }
header h1 { font-size: 16px; margin: 0; }
main { padding: 12px 16px; max-width: 1400px; }
form.search { display: flex; flex-wrap: wrap; gap: 8px; align-items: end; margin-bottom: 12px; }
form.search label { display: flex; flex-direction: column; font-size: 12px; color: var(--muted); }
form.search input[type=text], form.search input[type=search], form.search input[type=date] {
  font: inherit; padding: 4px 6px; border: 1px solid var(--line); border-radius: 4px; }
form.search input[name=q] { width: 22em; }
form.search fieldset { border: 0; padding: 0; margin: 0; display: flex; gap: 8px; font-size: 12px; }
form.search fieldset label { flex-direction: row; gap: 3px; align-items: center; color: var(--fg); }
button { font: inherit; padding: 4px 12px; border: 1px solid var(--accent); border-radius: 4px;
         background: var(--accent); color: #fff; cursor: pointer; }
.layout { display: grid; grid-template-columns: 200px 1fr; gap: 16px; }
aside h2 { font-size: 12px; text-transform: uppercase; color: var(--muted); margin: 12px 0 4px; }
aside ul { list-style: none; margin: 0; padding: 0; }
aside li { display: flex; justify-content: space-between; gap: 8px; padding: 1px 0; }
aside li span { color: var(--muted); font-variant-numeric: tabular-nums; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 4px 8px; border-bottom: 1px solid var(--line);
         vertical-align: top; }
th { background: var(--head); font-weight: 600; font-size: 12px; color: var(--muted); }
td.time, td.num { white-space: nowrap; font-variant-numeric: tabular-nums; }
td.text { max-width: 40em; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.chip { display: inline-block; background: var(--chip); border-radius: 3px; padding: 0 5px;
        margin: 0 2px 2px 0; font-size: 12px; }
.bad { color: var(--bad); }
.pager { margin: 12px 0; }
.empty { color: var(--muted); padding: 24px 0; }
.error { color: var(--bad); font-weight: 600; }
dl.fields { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 0 0 16px; }
dl.fields dt { color: var(--muted); }
dl.fields dd { margin: 0; }
pre { background: var(--head); border: 1px solid var(--line); padding: 8px; overflow: auto;
      white-space: pre-wrap; word-break: break-word; font: 12px/1.4 ui-monospace, Menlo, Consolas, monospace; }
table.details { width: auto; min-width: 50%; }
table.details th { width: 1%; white-space: nowrap; background: none; font-size: 13px; }
section { margin-bottom: 20px; }
section h2 { font-size: 15px; margin: 0 0 6px; }
.thumbs { display: flex; flex-wrap: wrap; gap: 8px; }
.thumbs img { max-width: 240px; max-height: 180px; border: 1px solid var(--line); }
@media (max-width: 720px) {
  .layout { grid-template-columns: 1fr; }
  aside { order: 2; }
  form.search input[name=q] { width: 100%; }
  th.hide-narrow, td.hide-narrow { display: none; }
  td.text { white-space: normal; }
}
)css";

// Progressive only: the pages work the same without it.
const std::string_view kScript = R"js(
"use strict";
document.addEventListener("DOMContentLoaded", function () {
  var form = document.querySelector("form.search");
  if (!form) return;
  // A ticked or cleared "has" box searches at once.
  form.querySelectorAll("input[type=checkbox]").forEach(function (box) {
    box.addEventListener("change", function () { form.submit(); });
  });
  // "/" jumps to the search box, as in most tools.
  document.addEventListener("keydown", function (e) {
    var q = form.querySelector("input[name=q]");
    if (e.key === "/" && document.activeElement !== q) { e.preventDefault(); q.focus(); }
  });
});
)js";
// clang-format on

}  // namespace bugdrop::reports
