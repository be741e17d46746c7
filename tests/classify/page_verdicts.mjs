// The page's credential detector on the records of a JSON file (an array of mail records): prints a
// JSON array with the reasons it gives for each. Run by the back end's tests to hold the two detectors
// to the same verdicts.
import { readFileSync } from 'node:fs';
import { detectSensitiveCredentials } from '../../frontend/js/mail/credential_detector.js';

const records = JSON.parse(readFileSync(process.argv[2], 'utf8'));
process.stdout.write(JSON.stringify(records.map((mail) => detectSensitiveCredentials(mail).reasons)));
