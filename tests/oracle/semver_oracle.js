// Semantic-version reference for the differential test: one JSON case per
// line in ({"valid": text} or {"compare": [a, b]}), one JSON answer per line out.
const semver = require("semver");
const lines = require("fs").readFileSync(0, "utf8").split("\n").filter((l) => l !== "");
for (const line of lines) {
  const c = JSON.parse(line);
  if ("valid" in c) {
    const v = semver.valid(c.valid);
    console.log(JSON.stringify(v === null ? null : v));
  } else {
    console.log(JSON.stringify(semver.compareBuild(c.compare[0], c.compare[1])));
  }
}
