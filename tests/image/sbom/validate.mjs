// Validates a CycloneDX JSON document against the schema of the CycloneDX
// version it names, offline, with CycloneDX's own library; prints "valid"
// or the schema's complaints (or that it has no schema for that version)
// and exits 1.
// Usage: node validate.mjs FILE
import { readFileSync } from 'node:fs';
import { Validation } from '@cyclonedx/cyclonedx-library';

const text = readFileSync(process.argv[2], 'utf8');
const version = JSON.parse(text).specVersion;
let errors;
try {
  errors = await new Validation.JsonStrictValidator(version).validate(text);
} catch (error) {
  console.log(`${error.name}: ${error.message}`);
  process.exit(1);
}
if (errors === null) {
  console.log(`valid CycloneDX ${version} (strict schema)`);
} else {
  console.log(JSON.stringify(errors, null, 2));
  process.exit(1);
}
