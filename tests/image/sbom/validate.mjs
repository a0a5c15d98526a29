// Validates a CycloneDX JSON document against the schema of the spec
// version it names, offline, with CycloneDX's own library; prints "valid"
// or the schema's complaints and exits 1.
// Usage: node validate.mjs FILE
import { readFileSync } from 'node:fs';
import { Spec, Validation } from '@cyclonedx/cyclonedx-library';

const text = readFileSync(process.argv[2], 'utf8');
const version = JSON.parse(text).specVersion;
if (!Object.values(Spec.Version).includes(version)) {
  console.log(`no schema for CycloneDX ${version}`);
  process.exit(1);
}
const errors = await new Validation.JsonStrictValidator(version).validate(text);
if (errors === null) {
  console.log(`valid CycloneDX ${version} (strict schema)`);
} else {
  console.log(JSON.stringify(errors, null, 2));
  process.exit(1);
}
