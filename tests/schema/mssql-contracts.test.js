// The SQL Server scripts against what the client relies on: GET_USER and GET_MARK_MAG take
// the parameters it binds and answer with exactly one result set of the shape it reads,
// and the bootstrap login and the clerks hold the rights they need and no others.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const folder = path.join(__dirname, '..', '..', 'db', 'mssql');
const { parseScript } = require(path.join(folder, 'check-syntax.js'));
// Every script by its file name; the upgrade of an older database repeats what the others make.
const files = new Map(fs.readdirSync(folder).filter((f) => f.endsWith('.sql')).sort()
    .map((f) => [f, fs.readFileSync(path.join(folder, f), 'utf8')]));
const scripts = [...files.values()];
const withoutComments = (sql) => sql.replace(/--.*$/gm, '');
const flat = (sql) => withoutComments(sql).replace(/\s+/g, ' ').trim();

// The texts that every engine shows, byte for byte.
const TEXT_IN_TRANSACTION = 'Вход не выполнен: проверку входа нельзя вести внутри открытой транзакции. Завершите транзакцию и повторите вход.';
const TEXT_BAD_NEW_DIGEST = 'Новый пароль не принят: программа прислала его в неверном виде. Обновите программу или обратитесь к администратору.';
const TEXT_NO_RIGHT_READ = 'Оценочная запись не открыта: у вас нет права на этот экзаменационный лист. Попросите администратора базы данных выдать вам право на него.';
const TEXT_NO_RIGHT_UPDATE = 'Оценка не сохранена: у вас нет права на этот экзаменационный лист. Попросите администратора базы данных выдать вам право на него.';

const name = (node) => node.constructor.name;
const textOf = (node, source) => (node.symbol
    ? source.slice(node.symbol.startIndex, node.symbol.stopIndex + 1)
    : source.slice(node.start.startIndex, node.stop.stopIndex + 1));
const children = (node) => [...Array(node.childCount).keys()].map((i) => node.getChild(i));
function* walk(node) {
    yield node;
    for (let i = 0; i < node.childCount; i++) yield* walk(node.getChild(i));
}
const bare = (id) => id.replace(/[[\]]/g, '').split('.').pop().toLowerCase();

// Every procedure of the scripts: name -> { params: [[name, type]], node, source }.
const procedures = new Map();
for (const script of scripts) {
    for (const { tree, text } of parseScript(script)) {
        for (const node of walk(tree)) {
            if (name(node) !== 'Create_or_alter_procedureContext') continue;
            const parts = children(node);
            const procName = bare(textOf(parts.find((c) => name(c) === 'Func_proc_name_schemaContext'), text));
            const params = parts.filter((c) => name(c) === 'Procedure_paramContext').map((p) => [
                textOf(p.getChild(0), text),
                textOf(children(p).find((c) => name(c) === 'Data_typeContext'), text).toLowerCase(),
            ]);
            procedures.set(procName, { params, node, source: text });
        }
    }
}

// The SELECT statements that send rows to the caller, of the procedure and of those it runs:
// a SELECT that only assigns variables sends none.
function resultSets(procName, seen = new Set()) {
    const proc = procedures.get(procName);
    if (!proc || seen.has(procName)) return [];
    seen.add(procName);
    const sets = [];
    for (const node of walk(proc.node)) {
        if (name(node) === 'Select_statement_standaloneContext') {
            const list = [...walk(node)].find((n) => name(n) === 'Select_listContext');
            const elems = children(list).filter((c) => name(c) === 'Select_list_elemContext');
            const assigns = elems.every((e) => e.childCount > 1 && /^@/.test(textOf(e.getChild(0), proc.source))
                && textOf(e.getChild(1), proc.source) === '=');
            if (!assigns) sets.push({ columns: elems.map((e) => textOf(e, proc.source)), text: textOf(node, proc.source) });
        } else if (name(node) === 'Execute_bodyContext') {
            const callee = [...walk(node)].find((n) => name(n) === 'Func_proc_name_schemaContext');
            if (callee) sets.push(...resultSets(bare(textOf(callee, proc.source)), seen));
        }
    }
    return sets;
}

// Every DML trigger of the scripts: { name, table, operations, node, source, file }.
const triggers = [];
for (const [file, script] of files) {
    for (const { tree, text } of parseScript(script)) {
        for (const node of walk(tree)) {
            if (name(node) !== 'Create_or_alter_dml_triggerContext') continue;
            const parts = children(node);
            triggers.push({
                name: bare(textOf(node, text).match(/\bTRIGGER\s+([\w.[\]]+)/i)[1]),
                table: bare(textOf(parts.find((c) => name(c) === 'Table_nameContext'), text)),
                operations: parts.filter((c) => name(c) === 'Dml_trigger_operationContext')
                    .map((c) => textOf(c, text).toUpperCase()),
                after: parts.some((c) => c.symbol && /^AFTER$/i.test(textOf(c, text))),
                node, source: text, file,
            });
        }
    }
}
const bodyOf = (procName) => {
    const proc = procedures.get(procName);
    assert.ok(proc, `${procName} is not created by any script`);
    return flat(textOf(proc.node, proc.source));
};
const throwsOf = (node, source) => [...walk(node)].filter((n) => name(n) === 'Throw_statementContext').map((t) => ({
    number: textOf([...walk(t)].find((n) => name(n) === 'Throw_error_numberContext'), source),
    message: textOf([...walk(t)].find((n) => name(n) === 'Throw_messageContext'), source),
}));

function firstStatement(procName) {
    const proc = procedures.get(procName);
    const block = [...walk(proc.node)].find((n) => name(n) === 'Block_statementContext');
    const first = children(block).find((c) => name(c) === 'Sql_clausesContext');
    return textOf(first, proc.source).replace(/\s+/g, ' ').replace(/;$/, '').toUpperCase();
}

const text = /^n?(var)?char\(\d+\)$/;
// [procedure, parameter count, a test for each parameter's type, result columns or '*']
const contracts = [
    // Nine character-string parameters bound by position; one row of six columns.
    ['get_user', 9, (type) => text.test(type), 6],
    // "@id_mark_mag", an integer that may be NULL; the grade record with all its columns.
    ['get_mark_mag', 1, (type) => type === 'int', '*'],
];

for (const [procName, count, typeOk, columns] of contracts) {
    test(`${procName}: parameters, SET NOCOUNT ON and exactly one result set`, () => {
        const proc = procedures.get(procName);
        assert.ok(proc, `${procName} is not created by any script`);
        assert.strictEqual(proc.params.length, count, JSON.stringify(proc.params));
        for (const [param, type] of proc.params) assert.ok(typeOk(type), `${param} ${type}`);
        assert.strictEqual(firstStatement(procName), 'SET NOCOUNT ON');
        const sets = resultSets(procName);
        assert.strictEqual(sets.length, 1, sets.map((s) => s.text).join('\n'));
        if (columns === '*') assert.deepStrictEqual(sets[0].columns, ['*']);
        else assert.strictEqual(sets[0].columns.length, columns, sets[0].text);
    });
}

test('GET_MARK_MAG takes "@id_mark_mag" with a NULL default and reads mark_mag by it', () => {
    const proc = procedures.get('get_mark_mag');
    assert.strictEqual(proc.params[0][0].toLowerCase(), '@id_mark_mag');
    const body = textOf(proc.node, proc.source).replace(/\s+/g, ' ');
    assert.match(body, /@id_mark_mag int = NULL/i);
    assert.match(body, /FROM dbo\.mark_mag WHERE id_mark_mag = @id_mark_mag/i);
});

const grantsOf = (source) => {
    const principal = (p) => (/\$\(BootstrapLogin\)/i.test(p) ? 'bootstrap' : bare(p));
    return [...withoutComments(source).matchAll(/\bGRANT\s+(\w+)\s*(\([^)]*\))?\s+ON\s+([\w.[\]]+)\s+TO\s+([\w[\]$()]+)/gi)]
        .map(([, right, columns, object, to]) =>
            `${principal(to)} ${right.toUpperCase()}${columns ? columns.replace(/\s/g, '') : ''} ${bare(object)}`)
        .sort();
};

test('the bootstrap login may run GET_USER only, the clerks have exactly their rights', () => {
    // The upgrade grants again what 03-logins.sql grants, to a database that lacks it.
    const source = [...files].filter(([f]) => f !== 'upgrade.sql').map(([, t]) => t).join('\n').replace(/--.*$/gm, '');
    const upgrade = grantsOf(files.get('upgrade.sql'));
    assert.ok(upgrade.length > 0 && upgrade.every((g) => grantsOf(files.get('03-logins.sql')).includes(g)), upgrade.join('\n'));
    const grants = grantsOf(source);
    const clerk = (right, ...objects) => objects.map((o) => `zem_clerk ${right} ${o}`);
    const expected = [
        'bootstrap EXECUTE get_user',
        ...clerk('SELECT', 'pas_rot_giv', 'pas_rot_ret', 'mm_user', 'ee', 'examination', 'estimation',
            'f_est', 'gr_sem_disc_exam', 't_fio', 'semester', 'group', 's_fio'),
        ...clerk('INSERT', 'pas_rot_ret', 'zem_log'),
        ...clerk('EXECUTE', 'get_mark_mag'),
        // Saving the grade record: UPDATE mark_mag ... WHERE id_mark_mag = ?, whose WHERE reads the key;
        // only the columns that the desk writes.
        ...clerk('UPDATE(id_estimation,id_teacher,p35,p36,id_f_est)', 'mark_mag'),
        ...clerk('SELECT(id_mark_mag)', 'mark_mag'),
    ].sort();
    assert.deepStrictEqual(grants, expected);

    // Rights come by no other road: no fixed role, no right of every user.
    const members = [...source.matchAll(/\bALTER\s+ROLE\s+([\w[\]]+)\s+ADD\s+MEMBER/gi)].map((m) => bare(m[1]));
    assert.ok(members.length > 0 && members.every((r) => r === 'zem_clerk'), members.join());
    assert.doesNotMatch(source, /\bsp_addrolemember\b|\bTO\s+public\b|\bDENY\b|\bWITH\s+GRANT\s+OPTION\b/i);

    // Beside them only the certificate that signs the trigger on ZEM_USERS holds anything: its
    // user here may see the database's principals, its login in master may alter logins.
    const flatSource = source.replace(/\s+/g, ' ');
    assert.deepStrictEqual([...flatSource.matchAll(/\bGRANT ([A-Z ]+?) TO (\S+?)['; ]/gi)]
        .filter(([, right]) => !/ ON /i.test(` ${right} `)).map(([, right, to]) => `${right} ${to}`),
    ['VIEW DEFINITION ZEM_LOGIN_CONTROL', "ALTER ANY LOGIN '"]);
    assert.match(flatSource, /N'; GRANT ALTER ANY LOGIN TO ' \+ QUOTENAME\(@in_master\) \+ N';';/);
});

// The one text of the refusal, as the embedded engine gives it.
function embeddedRefusalText() {
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'data', 'SqliteReturnRights.cpp'), 'utf8');
    const literal = source.match(/kReturnWithoutRight =\s*((?:"[^"]*"\s*)+);/);
    assert.ok(literal, 'kReturnWithoutRight is not found in SqliteReturnRights.cpp');
    return [...literal[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}

// Rights per record: a clerk's login inserts a return and updates a grade record only of a sheet
// that mm_user pairs with the clerk whose db_login is the login that connected, compared exactly;
// the database's owner alone is not limited.
// [table, operation, the sheet of an affected row, the refusal's text]
const rightTriggers = [
    ['pas_rot_ret', 'INSERT', 'i.ret', () => embeddedRefusalText()],
    ['mark_mag', 'UPDATE', 'i.id_mark_mag', () => TEXT_NO_RIGHT_UPDATE],
];
for (const [table, operation, sheet, refusal] of rightTriggers) {
    test(`${operation} on ${table} is refused unless mm_user holds the right of the clerk of the login, the owner aside`, () => {
        const checking = triggers.filter((t) => t.table === table && throwsOf(t.node, t.source).length > 0);
        assert.strictEqual(checking.length, 1, `one trigger on ${table} refuses`);
        const [{ node, source, operations, after }] = checking;
        assert.deepStrictEqual(operations, [operation]);
        assert.ok(after, `AFTER ${operation}`);
        const body = flat(textOf(node, source));

        // The owner alone passes unchecked; no other way out before the check.
        const ifs = [...walk(node)].filter((n) => name(n) === 'If_statementContext').map((n) => flat(textOf(n, source)));
        assert.deepStrictEqual(ifs.filter((t) => /\bRETURN\b/i.test(t)), ["IF IS_MEMBER('db_owner') = 1 RETURN;"]);
        // Every affected row, each against the rights of the clerk whose database login this is.
        assert.match(body, /IF EXISTS \(SELECT 1 FROM inserted AS i WHERE NOT EXISTS \(/i);
        assert.match(body, /FROM dbo\.mm_user AS m JOIN dbo\.ZEM_USERS AS u ON u\.id_login = m\.id_login/i);
        assert.ok(body.includes(`WHERE m.id_mark_mag = ${sheet} AND u.db_login = ORIGINAL_LOGIN() COLLATE Latin1_General_BIN2)`), body);
        assert.deepStrictEqual(throwsOf(node, source), [{ number: '50000', message: `N'${refusal()}'` }]);
    });
}

test('GET_MARK_MAG reads a record only of a sheet of the clerk\'s right, the owner aside; NULL reads nothing', () => {
    const body = bodyOf('get_mark_mag');
    assert.ok(body.includes("SET NOCOUNT ON; IF @id_mark_mag IS NOT NULL AND IS_MEMBER('db_owner') = 0 AND NOT EXISTS ("
        + 'SELECT 1 FROM dbo.mm_user AS m JOIN dbo.ZEM_USERS AS u ON u.id_login = m.id_login '
        + 'WHERE m.id_mark_mag = @id_mark_mag AND u.db_login = ORIGINAL_LOGIN() COLLATE Latin1_General_BIN2) '
        + `THROW 50000, N'${TEXT_NO_RIGHT_READ}', 1; SELECT * FROM dbo.mark_mag WHERE id_mark_mag = @id_mark_mag;`), body);
    // The refused update writes no history row: the right's trigger runs first.
    assert.match(flat(scripts.join('\n')),
        /EXEC sp_settriggerorder @triggername = N'dbo\.TR_mark_mag_right', @order = N'First', @stmttype = N'UPDATE';/);
    assert.ok(triggers.some((t) => t.name === 'tr_mark_mag_right' && t.table === 'mark_mag'));
});

// GET_USER's limit holds for attempts sent at the same time: the attempts of one login wait for
// each other on a lock named after the login, taken before the wrong passwords are counted and
// held by the transaction until the attempt is recorded. The transaction is GET_USER's own,
// the outermost: inside a caller's it refuses before anything is read or written.
test('GET_USER counts, checks and records the attempts of one login under its lock, in its own transaction', () => {
    const proc = procedures.get('get_user');
    const body = textOf(proc.node, proc.source).replace(/--.*$/gm, '').replace(/\s+/g, ' ');
    const at = (pattern) => {
        const matches = [...body.matchAll(new RegExp(pattern.source, 'gi'))];
        assert.strictEqual(matches.length, 1, `${pattern} once in GET_USER`);
        return matches[0].index;
    };
    assert.match(body, /\bSET XACT_ABORT ON\b/i);
    // A lock of the transaction, exclusive, named by the login.
    const resource = body.match(/DECLARE @resource nvarchar\(255\) = ([^;]*);/i);
    assert.ok(resource, 'the lock\'s name is declared');
    assert.match(resource[1], /HASHBYTES\('SHA2_256', ISNULL\(@login, N''\)\)/i);
    const lock = at(/EXEC @lock = dbo\.ZEM_SIGNIN_LOCK @resource = @resource;/);
    assert.doesNotMatch(body, /sp_releaseapplock|sp_getapplock/i);

    const inTransaction = at(/\bIF @@TRANCOUNT > 0 SET @message = N'[^']*'; ELSE BEGIN\b/);
    const implicitOff = at(/\bSET IMPLICIT_TRANSACTIONS OFF;/);
    const begin = at(/\bBEGIN TRANSACTION\b/);
    const refusedWithoutLock = at(/\bIF @lock < 0\b/);
    const count = at(/SELECT COUNT\(\*\) FROM dbo\.ZEM_SIGNIN WHERE login = @typed\b/);
    const check = at(/dbo\.ZEM_PASSWORD_MATCHES\(/);
    const record = at(/INSERT INTO dbo\.ZEM_SIGNIN\b/);
    const commit = at(/\bCOMMIT TRANSACTION\b/);
    const answer = at(/SELECT @db_login AS db_login/);
    const order = [inTransaction, implicitOff, begin, lock, refusedWithoutLock, count, check, record, commit, answer];
    assert.deepStrictEqual([...order].sort((a, b) => a - b), order,
        'the open transaction refused, IMPLICIT_TRANSACTIONS OFF, BEGIN TRANSACTION, the lock, its outcome, ' +
        'the count, the check, the record, COMMIT, the answer');
    // Nothing ends the transaction before the attempt is recorded.
    assert.doesNotMatch(body.slice(lock, record), /\b(COMMIT|ROLLBACK|RETURN)\b/i);
    // Before the refusal, nothing that reads a table (which under IMPLICIT_TRANSACTIONS ON would
    // open a transaction of the caller's) and nothing else that runs.
    const before = body.slice(body.indexOf('SET NOCOUNT ON;') + 'SET NOCOUNT ON;'.length, inTransaction);
    for (const statement of before.split(';').map((t) => t.trim()).filter(Boolean))
        assert.match(statement, /^DECLARE @\w+ n?varchar\(\d+\) = N?''$|^DECLARE @\w+ int = -?\d+$/i, statement);
    // The answer is outside both branches, so that the refused call answers with the defaults:
    // columns 0 and 1 empty, 2 = 0, 3 = 100, 5 = 0.
    assert.match(body, /COMMIT TRANSACTION; END; SELECT @db_login AS db_login, @db_password AS db_password, @id AS id_login, @pwd_change AS pwd_change, @message AS message, @update_flag AS update_flag; END;?$/i);
    for (const [variable, value] of [['@db_login', "''"], ['@db_password', "''"], ['@id', '0'], ['@pwd_change', '100'],
        ['@message', "N''"], ['@update_flag', '0']])
        assert.match(before, new RegExp(`DECLARE ${variable} \\w+(\\(\\d+\\))? = ${value};`, 'i'), variable);
});

// The lock belongs to dbo, whom no client is a member of: a client's sp_getapplock takes another
// lock, or none.
test('the sign-in lock is taken for dbo, by a procedure that runs as its owner and nobody may run', () => {
    const all = scripts.join('\n').replace(/--.*$/gm, '');
    const takers = [...procedures.entries()].filter(([, p]) => /sp_getapplock/i.test(textOf(p.node, p.source)));
    assert.deepStrictEqual(takers.map(([n]) => n), ['zem_signin_lock']);
    const lock = procedures.get('zem_signin_lock');
    const body = textOf(lock.node, lock.source).replace(/--.*$/gm, '').replace(/\s+/g, ' ');
    assert.match(body, /^CREATE OR ALTER PROCEDURE dbo\.ZEM_SIGNIN_LOCK @resource nvarchar\(255\) WITH EXECUTE AS OWNER AS BEGIN/i);
    assert.match(body, /EXEC @result = sp_getapplock @Resource = @resource, @LockMode = 'Exclusive', @LockOwner = 'Transaction', @LockTimeout = \d+, @DbPrincipal = 'dbo'; RETURN @result;/i);
    // Nothing else runs as another principal: the history and the rights read ORIGINAL_LOGIN(),
    // IS_MEMBER answers for the caller, and the signed trigger's right counts outside an
    // impersonation only.
    assert.deepStrictEqual([...all.matchAll(/\bWITH\s+EXECUTE\s+AS\s+(\w+)/gi)].map((m) => m[1].toUpperCase()), ['OWNER']);
    assert.doesNotMatch(all, /\bGRANT\s+EXECUTE\s+ON\s+dbo\.ZEM_SIGNIN_LOCK\b/i);
});
