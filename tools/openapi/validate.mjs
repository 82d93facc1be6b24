// Validates an OpenAPI description against the OpenAPI schema and, given a
// file of recorded answers, checks each answer against the description:
//   node validate.mjs docs/openapi.yaml [answers.json]
// answers.json: [{"method":"GET","path":"/get","status":200,
//                 "contentType":"text/plain","body":"..."}]
// Exits 0 when everything holds, 1 with one line per fault otherwise.
import { readFileSync } from "node:fs";
import { Validator } from "@seriousme/openapi-schema-validator";
import Ajv2020 from "ajv/dist/2020.js";

const [descriptionPath, answersPath] = process.argv.slice(2);
if (!descriptionPath) {
  console.error("usage: node validate.mjs DESCRIPTION [ANSWERS]");
  process.exit(2);
}

const validator = new Validator();
const result = await validator.validate(descriptionPath);
if (!result.valid) {
  console.error(`${descriptionPath}: not a valid OpenAPI description`);
  console.error(JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
if (!validator.version.startsWith("3.1")) {
  console.error(`${descriptionPath}: OpenAPI ${validator.version}, expected 3.1`);
  process.exit(1);
}
console.log(`${descriptionPath}: valid OpenAPI ${validator.version}`);
if (!answersPath) process.exit(0);

const description = validator.resolveRefs();
const ajv = new Ajv2020({ strict: false, allErrors: true });
const faults = [];
const answers = JSON.parse(readFileSync(answersPath, "utf8"));
for (const a of answers) {
  const what = `${a.method} ${a.path} -> ${a.status}`;
  const operation = description.paths?.[a.path]?.[a.method.toLowerCase()];
  if (!operation) {
    faults.push(`${what}: no such operation`);
    continue;
  }
  const response = operation.responses?.[String(a.status)];
  if (!response) {
    faults.push(`${what}: status not described`);
    continue;
  }
  if (!response.content) {
    if (a.body !== "") faults.push(`${what}: a body where none is described`);
    continue;
  }
  const type = (a.contentType || "").split(";")[0].trim().toLowerCase();
  const media = response.content[type];
  if (!media) {
    faults.push(`${what}: Content-Type ${type || "(none)"} not described`);
    continue;
  }
  if (type === "application/json" && media.schema) {
    let body;
    try {
      body = JSON.parse(a.body);
    } catch {
      faults.push(`${what}: body is not JSON`);
      continue;
    }
    const check = ajv.compile(media.schema);
    if (!check(body)) faults.push(`${what}: ${ajv.errorsText(check.errors)}`);
  }
}
for (const f of faults) console.error(f);
console.log(`${answers.length} answers checked, ${faults.length} faults`);
process.exit(faults.length ? 1 : 0);
