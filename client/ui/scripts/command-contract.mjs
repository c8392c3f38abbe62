#!/usr/bin/env node
// The command-name contract between the two sides: the names in the native command table (as
// `merxel --list-commands` prints them) and the keys of the page's typed command map
// (`CommandMap` in src/api/types.ts, read with the TypeScript compiler). Prints the names
// only one side has and exits 1 when there are any.
//
// Usage: node scripts/command-contract.mjs PATH/TO/merxel
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

const TYPES = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'api', 'types.ts');

function fail(message) {
  console.error(`command contract: ${message}`);
  process.exit(2);
}

/** The native table's names, from the executable itself. */
function nativeNames(bin) {
  let out;
  try {
    out = execFileSync(bin, ['--list-commands'], { encoding: 'utf8', timeout: 30_000 });
  } catch (err) {
    fail(`${bin} --list-commands failed: ${err.message}`);
  }
  return out.split('\n').filter((line) => line !== '');
}

/** The keys of `CommandMap`, an interface or an object type alias, in src/api/types.ts. */
function pageNames() {
  const source = ts.createSourceFile(TYPES, readFileSync(TYPES, 'utf8'), ts.ScriptTarget.Latest, true);
  let members = null;
  for (const statement of source.statements) {
    if (ts.isInterfaceDeclaration(statement) && statement.name.text === 'CommandMap') {
      members = statement.members;
    } else if (
      ts.isTypeAliasDeclaration(statement) &&
      statement.name.text === 'CommandMap' &&
      ts.isTypeLiteralNode(statement.type)
    ) {
      members = statement.type.members;
    }
  }
  if (!members) fail(`no CommandMap interface in ${TYPES}`);
  return members.map((member) => {
    const name = member.name;
    if (!name || !(ts.isIdentifier(name) || ts.isStringLiteral(name))) {
      fail(`CommandMap has a member without a plain name: ${member.getText(source)}`);
    }
    return name.text;
  });
}

const bin = process.argv[2];
if (!bin) fail('usage: node scripts/command-contract.mjs PATH/TO/merxel');

const native = new Set(nativeNames(bin));
const page = new Set(pageNames());
if (native.size === 0) fail(`${bin} --list-commands printed no command`);

const nativeOnly = [...native].filter((name) => !page.has(name)).sort();
const pageOnly = [...page].filter((name) => !native.has(name)).sort();
if (nativeOnly.length === 0 && pageOnly.length === 0) {
  console.log(`command contract: the ${native.size} commands match on both sides`);
  process.exit(0);
}
if (nativeOnly.length > 0) {
  console.log(`command contract: in the native table but not in the page's CommandMap: ${nativeOnly.join(', ')}`);
}
if (pageOnly.length > 0) {
  console.log(`command contract: in the page's CommandMap but not in the native table: ${pageOnly.join(', ')}`);
}
process.exit(1);
