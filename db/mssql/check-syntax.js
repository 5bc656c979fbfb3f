#!/usr/bin/env node
// Syntax check of the SQL Server deployment scripts against a T-SQL grammar.
//
//   node db/mssql/check-syntax.js [FILE.sql | FOLDER]...
//
// Without arguments it checks every *.sql file beside this script. Each file is read as
// sqlcmd reads it: lines that begin with ':' are sqlcmd commands (":setvar NAME value"
// defines a variable, others are dropped), $(NAME) is replaced by the value given with
// :setvar or else by NAME itself, and a line holding only GO ends a batch. Every batch is
// parsed on its own. Errors are printed as FILE:LINE:COLUMN: message; the exit code is 1
// when there was one, 2 when there was nothing to check or the grammar is not installed.
'use strict';

const fs = require('fs');
const path = require('path');

let grammar;
function tsql() {
    if (!grammar) {
        const { antlr4tsSQL, SQLDialect } = require('antlr4ts-sql');
        grammar = new antlr4tsSQL(SQLDialect.TSQL);
    }
    return grammar;
}

// Statements that the grammar lacks although SQL Server has them, rewritten before parsing
// into a statement of the same shape and length, so that the rest of it is still checked
// and positions stay right.
const grammarGaps = [
    // It knows no REVOKE: REVOKE ... ON ... FROM is read as the GRANT ... ON ... TO of the same
    // permission and principal.
    { pattern: /\bREVOKE(\s+)([\w\s,()]+?)(\s+)ON(\s+)([\w.[\]:]+)(\s+)FROM\b/gi, replacement: 'GRANT $1$2$3ON$4$5$6TO  ' },
    // Its GRANT knows no UPDATE permission.
    { pattern: /\bGRANT(\s+)UPDATE\b/gi, replacement: 'GRANT$1INSERT' },
    // It spells ALTER CERTIFICATE's REMOVE PRIVATE KEY with an underscore.
    { pattern: /\bREMOVE(\s+)PRIVATE KEY\b/gi, replacement: 'REMOVE$1PRIVATE_KEY' },
];

const goLine = /^\s*GO(?:\s+\d+)?\s*(?:--.*)?$/i;
const sqlcmdCommand = /^\s*:/;
const setvar = /^\s*:setvar\s+(\w+)(?:\s+(?:"((?:[^"]|"")*)"|(\S+)))?\s*$/i;

// Splits a script into batches as sqlcmd does: [{ text, firstLine }], lines 1-based.
function batches(script) {
    const variables = new Map();
    const result = [];
    let lines = [];
    let firstLine = 1;
    const flush = (nextLine) => {
        if (lines.some((l) => l.trim() !== '')) result.push({ text: lines.join('\n'), firstLine });
        lines = [];
        firstLine = nextLine;
    };
    script.split(/\r?\n/).forEach((line, index) => {
        const number = index + 1;
        if (sqlcmdCommand.test(line)) {
            const m = setvar.exec(line);
            if (m) variables.set(m[1].toLowerCase(), m[2] !== undefined ? m[2].replace(/""/g, '"') : (m[3] || ''));
            line = '';
        } else if (goLine.test(line)) {
            flush(number + 1);
            return;
        }
        line = line.replace(/\$\((\w+)\)/g, (all, name) =>
            variables.has(name.toLowerCase()) ? variables.get(name.toLowerCase()) : name);
        for (const gap of grammarGaps) line = line.replace(gap.pattern, gap.replacement);
        lines.push(line);
    });
    flush(0);
    return result;
}

function tokenText(batch, token) {
    if (!token || token.type === -1 || token.startIndex < 0) return 'end of batch';
    return `'${batch.slice(token.startIndex, token.stopIndex + 1)}'`;
}

// The grammar's own messages name tokens by number and list every token it would have
// taken; this names the token by its text and keeps short lists only.
function message(batch, token, raw) {
    let text = raw.replace(/'<\d+>'|input ''/, (m) => (m.startsWith('input') ? 'input ' : '') + tokenText(batch, token));
    text = text.replace(/expecting \{([^}]*)\}/, (m, list) =>
        list.split(',').length > 8 ? 'expecting something else' : m);
    return text;
}

const objectKind = {
    Create_or_alter_procedureContext: 'PROCEDURE', Create_or_alter_functionContext: 'FUNCTION',
    Create_or_alter_triggerContext: 'TRIGGER', Create_viewContext: 'VIEW',
};

// Rules that SQL Server's parser holds the batch to beyond the grammar: a CREATE
// PROCEDURE, FUNCTION, TRIGGER or VIEW opens its batch; and whatever follows the END of a
// procedure body in the same batch becomes part of that procedure (a GO is missing).
function batchRules(tree, report) {
    const parts = [];
    for (let i = 0; i < tree.childCount; i++) {
        const child = tree.getChild(i);
        if (child.constructor.name === 'BatchContext') parts.push(child);
    }
    parts.forEach((part, index) => {
        const statement = part.getChild(0);
        if (!statement || statement.constructor.name !== 'Batch_level_statementContext') return;
        const object = statement.getChild(0);
        const kind = objectKind[object.constructor.name];
        if (!kind) return;
        if (index > 0)
            report(object.start, `CREATE ${kind} must be the first statement of its batch (a GO is missing before it)`);
        if (kind !== 'PROCEDURE') return;
        const body = [];
        for (let i = 0; i < object.childCount; i++) {
            const child = object.getChild(i);
            if (child.constructor.name === 'Sql_clausesContext') body.push(child);
        }
        const first = body.length ? body[0].getChild(0) : undefined;
        const isBlock = first && first.constructor.name === 'Cfl_statementContext'
            && first.getChild(0).constructor.name === 'Block_statementContext';
        if (isBlock && body.length > 1)
            report(body[1].start, 'statement after the END of the procedure body belongs to the procedure (a GO is missing after END)');
    });
}

// SQL Server's parser takes THROW for a statement only after a semicolon: the statement
// before it in the same list (of a batch, a block, a procedure's body) must end with one,
// or the THROW is read as part of it and refused. THROW as the body of IF or ELSE, or as
// the first statement of a block, needs none.
function throwRules(tree, text, report) {
    const walk = function* (node) {
        yield node;
        for (let i = 0; i < node.childCount; i++) yield* walk(node.getChild(i));
    };
    for (const node of walk(tree)) {
        if (node.constructor.name !== 'Throw_statementContext') continue;
        let statement = node;
        while (statement.parent && statement.constructor.name !== 'Sql_clausesContext') statement = statement.parent;
        const parent = statement.parent;
        if (!parent) continue;
        let index = -1;
        for (let i = 0; i < parent.childCount; i++) if (parent.getChild(i) === statement) index = i;
        const before = index > 0 ? parent.getChild(index - 1) : undefined;
        if (before && before.constructor.name === 'Sql_clausesContext' && before.stop
            && text.slice(before.stop.startIndex, before.stop.stopIndex + 1) !== ';')
            report(node.start, 'the statement before THROW must end with a semicolon');
    }
}

// Checks one script; returns [{ line, column, message }].
function checkScript(script) {
    const errors = [];
    for (const batch of batches(script)) {
        const report = (token, text, line, column) => {
            const at = token && token.line ? { line: token.line, column: token.charPositionInLine } : { line, column };
            errors.push({ line: batch.firstLine + at.line - 1, column: at.column + 1, message: text });
        };
        const listener = {
            syntaxError: (recognizer, token, line, column, raw) =>
                report(token, message(batch.text, token, raw), line, column),
        };
        const g = tsql();
        const parser = g.getParser(g.getTokens(batch.text, [listener]), [listener]);
        const tree = g.getParseTree(parser);
        if (parser.numberOfSyntaxErrors === 0) {
            batchRules(tree, (token, text) => report(token, text));
            throwRules(tree, batch.text, (token, text) => report(token, text));
        }
    }
    return errors;
}

function scriptsIn(target) {
    if (fs.statSync(target).isDirectory())
        return fs.readdirSync(target).filter((f) => f.toLowerCase().endsWith('.sql')).sort()
            .map((f) => path.join(target, f));
    return [target];
}

function main(args) {
    const targets = args.length ? args : [__dirname];
    let files;
    try {
        files = targets.flatMap(scriptsIn);
        tsql();
    } catch (e) {
        console.error(e.code === 'MODULE_NOT_FOUND'
            ? 'The T-SQL grammar is not installed: run "npm ci" in the repository root.'
            : e.message);
        return 2;
    }
    if (files.length === 0) {
        console.error(`No .sql file in ${targets.join(', ')}`);
        return 2;
    }
    let failed = 0;
    for (const file of files) {
        const errors = checkScript(fs.readFileSync(file, 'utf8'));
        for (const e of errors) console.log(`${file}:${e.line}:${e.column}: ${e.message}`);
        if (errors.length) failed++;
        else console.log(`${file}: ok`);
    }
    console.log(`${files.length} scripts checked, ${failed} with errors`);
    return failed ? 1 : 0;
}

// Parses a script without checking it: [{ tree, text, firstLine }], one per sqlcmd batch.
function parseScript(script) {
    return batches(script).map((batch) => {
        const g = tsql();
        const quiet = { syntaxError: () => {} };
        const tree = g.getParseTree(g.getParser(g.getTokens(batch.text, [quiet]), [quiet]));
        return { tree, text: batch.text, firstLine: batch.firstLine };
    });
}

module.exports = { batches, checkScript, parseScript };

if (require.main === module) process.exitCode = main(process.argv.slice(2));
