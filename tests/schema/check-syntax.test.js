// The T-SQL syntax check of db/mssql: that it reads scripts as sqlcmd does and really
// reports what SQL Server would refuse, with the line it is on.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { spawnSync } = require('child_process');

const checker = path.join(__dirname, '..', '..', 'db', 'mssql', 'check-syntax.js');
const { checkScript } = require(checker);

const lines = (...l) => l.join('\n');

// [what, script, lines of the errors expected ([] for none), text one message must hold]
const cases = [
    ['sqlcmd variables, commands and GO lines are read as sqlcmd reads them',
        lines(':on error exit', ':setvar Db "ZEM"', 'USE [$(Db)];', 'go',
            "CREATE LOGIN [$(Login)] WITH PASSWORD = N'$(Password)';", 'GO 2', 'SELECT 1'),
        []],
    ['an error is reported on its line of the file, not of its batch',
        lines('SELECT 1;', 'GO', '', 'CREATE TABLE t (a int,, b int);', 'GO'),
        [4], "','"],
    ['an unterminated string',
        lines("SELECT 'abc;", 'GO'),
        [1]],
    ['a statement cut short at the end of its batch',
        lines('SELECT a FROM', 'GO', 'SELECT 1'),
        [1], 'end of batch'],
    ['a misspelt keyword',
        lines('CREATE TABEL t (a int);'),
        [1]],
    ['GRANT UPDATE, which the grammar lacks, is taken; a misspelt permission is not',
        lines('GRANT UPDATE ON dbo.mark_mag TO zem_clerk;', 'GRANT UPDAT ON dbo.mark_mag TO zem_clerk;'),
        [2]],
    ['REVOKE and REMOVE PRIVATE KEY, which the grammar lacks, are taken; misspelt, they are not',
        lines('REVOKE UPDATE ON dbo.mark_mag FROM zem_clerk;', 'ALTER CERTIFICATE c REMOVE PRIVATE KEY;',
            'REVOKE UPDATE ON dbo.mark_mag FORM zem_clerk;'),
        [3]],
    ['a CREATE PROCEDURE that does not open its batch',
        lines('USE [ZEM];', 'CREATE PROCEDURE dbo.p AS BEGIN SELECT 1; END;', 'GO'),
        [2], 'first statement of its batch'],
    ['a statement after the END of a procedure, where a GO is missing',
        lines('CREATE PROCEDURE dbo.p AS', 'BEGIN', '    SELECT 1;', 'END;', 'GRANT EXECUTE ON dbo.p TO r;', 'GO'),
        [5], 'a GO is missing after END'],
    ['a statement before THROW without its semicolon, which SQL Server reads THROW into',
        lines('CREATE OR ALTER PROCEDURE dbo.p @a int AS', 'BEGIN', '    SET @a = 1 -- no semicolon',
            "    THROW 50000, N'x', 1;", 'END;', 'GO'),
        [4], 'before THROW must end with a semicolon'],
    ['a block before THROW without its semicolon, at the top of a batch',
        lines('IF 1 = 1 BEGIN SELECT 1; END', "THROW 50000, N'x', 1;"),
        [2], 'before THROW must end with a semicolon'],
    ['THROW after a semicolon, as the body of IF or ELSE, first in a block or in CATCH',
        lines('CREATE OR ALTER PROCEDURE dbo.p @a int AS', 'BEGIN', '    SET NOCOUNT ON;',
            "    THROW 50000, N'x', 1;", "    IF @a = 1 THROW 50000, N'y', 1; ELSE THROW 50000, N'z', 1;",
            "    IF @a = 2 BEGIN THROW 50000, N'w', 1; END;",
            '    BEGIN TRY SELECT 1; END TRY BEGIN CATCH THROW; END CATCH;', 'END;', 'GO'),
        []],
    ['procedures and functions each in a batch of their own',
        lines('CREATE OR ALTER FUNCTION dbo.f (@a int) RETURNS int AS BEGIN RETURN @a + 1; END;', 'GO',
            'CREATE OR ALTER PROCEDURE dbo.p @a int = NULL AS BEGIN SET NOCOUNT ON; SELECT dbo.f(@a); END;', 'GO',
            'GRANT EXECUTE ON dbo.p TO r;'),
        []],
];

for (const [what, script, expectedLines, text] of cases) {
    test(what, () => {
        const errors = checkScript(script);
        const found = [...new Set(errors.map((e) => e.line))];
        if (expectedLines.length === 0) {
            assert.deepStrictEqual(errors, []);
            return;
        }
        assert.strictEqual(found[0], expectedLines[0], JSON.stringify(errors));
        if (text) assert.ok(errors.some((e) => e.message.includes(text)), JSON.stringify(errors));
    });
}

test('the command line names file and line of every error and fails; clean scripts pass', () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'tsql-'));
    try {
        fs.writeFileSync(path.join(folder, 'a-good.sql'), lines('SELECT 1;', 'GO'));
        fs.writeFileSync(path.join(folder, 'b-bad.sql'), lines('SELECT 1;', 'GO', 'SELECT FROM WHERE;'));
        const bad = spawnSync(process.execPath, [checker, folder], { encoding: 'utf8' });
        assert.strictEqual(bad.status, 1, bad.stdout + bad.stderr);
        assert.match(bad.stdout, /b-bad\.sql:3:\d+: /);
        assert.doesNotMatch(bad.stdout, /a-good\.sql:\d/);

        fs.unlinkSync(path.join(folder, 'b-bad.sql'));
        const good = spawnSync(process.execPath, [checker, folder], { encoding: 'utf8' });
        assert.strictEqual(good.status, 0, good.stdout + good.stderr);

        fs.unlinkSync(path.join(folder, 'a-good.sql'));
        const none = spawnSync(process.execPath, [checker, folder], { encoding: 'utf8' });
        assert.strictEqual(none.status, 2, 'a folder without scripts checks nothing and must not pass');
    } finally {
        fs.rmSync(folder, { recursive: true, force: true });
    }
});
