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
    ['get_mark_mag', 1, (type) => type === 'int', 15],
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
    // The row's version goes out as the bigint that the client binds back in its save's WHERE.
    assert.match(body, /ZEM_Update, CAST\(zem_version AS bigint\) AS zem_version FROM/);
});

test('every column of mark_mag comes out of GET_MARK_MAG', () => {
    const table = flat(files.get('01-schema.sql')).match(/CREATE TABLE dbo\.mark_mag \((.*?)\);/)[1];
    const columns = [...table.matchAll(/(?:^ ?|, )(\w+) (?:int|nvarchar|datetime|float|date|rowversion)\b/g)].map((m) => m[1]);
    const body = flat(textOf(procedures.get('get_mark_mag').node, procedures.get('get_mark_mag').source));
    const selected = body.match(/SELECT (id_mark_mag, .*?) FROM dbo\.mark_mag/)[1]
        .split(', ').map((c) => c.replace(/^CAST\((\w+) AS bigint\) AS \1$/, '$1'));
    assert.deepStrictEqual(selected, columns);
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
    const reporting = (right, ...objects) => objects.map((o) => `zem_reporting ${right} ${o}`);
    const expected = [
        'bootstrap EXECUTE get_user',
        ...clerk('SELECT', 'pas_rot_giv', 'pas_rot_ret', 'mm_user', 'ee', 'examination', 'estimation',
            'f_est', 'gr_sem_disc_exam', 't_fio', 'semester', 'group', 's_fio'),
        ...clerk('INSERT', 'pas_rot_ret', 'zem_log'),
        ...clerk('EXECUTE', 'get_mark_mag'),
        // Saving the grade record: UPDATE mark_mag ... WHERE id_mark_mag = ? AND zem_version = ?,
        // whose WHERE reads the key and the version; only the columns that the desk writes.
        ...clerk('UPDATE(id_estimation,id_teacher,p35,p36,id_f_est)', 'mark_mag'),
        ...clerk('SELECT(id_mark_mag,zem_version)', 'mark_mag'),
        // The dean's office reports (07-reporting.sql) read and change nothing, and of ZEM_USERS
        // they read no password.
        ...reporting('SELECT', 'pas_rot_giv', 'pas_rot_ret', 'mark_mag', 'mm_user', 'examination',
            'estimation', 'f_est', 'gr_sem_disc_exam', 't_fio', 'semester', 'group', 's_fio',
            'mark_mag_history', 'zem_log'),
        ...reporting('SELECT(id_login,login,db_login)', 'zem_users'),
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
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'data', 'sqlite', 'SqliteReturnRights.cpp'), 'utf8');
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
        + `THROW 50000, N'${TEXT_NO_RIGHT_READ}', 1; SELECT id_mark_mag, `), body);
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

// A module's flattened text, by the name it is created with, from whichever script makes it.
function moduleText(kind, moduleName) {
    const all = flat(scripts.join('\nGO\n'));
    const start = all.search(new RegExp(`CREATE OR ALTER ${kind} dbo\\.${moduleName}\\b`, 'i'));
    assert.ok(start >= 0, `${kind} ${moduleName} is not created by any script`);
    const end = all.indexOf(' GO ', start);
    return all.slice(start, end < 0 ? undefined : end);
}

test('GET_USER decides in order, hands out no login while a change is demanded, and takes only a well-formed new digest', () => {
    const body = bodyOf('get_user');
    const at = (fragment) => {
        const first = body.indexOf(fragment);
        assert.ok(first >= 0 && body.indexOf(fragment, first + 1) < 0, `once in GET_USER: ${fragment}`);
        return first;
    };
    const steps = [
        'IF @found IS NULL OR @matches = 0 BEGIN',
        // A refusal of blanks refuses: <> N'' would ignore them.
        'ELSE IF DATALENGTH(@refusal) > 0 BEGIN SET @message = @refusal;',
        // 32 characters of nvarchar are 64 bytes; the binary collation keeps a-f and other
        // digits out of the range.
        "ELSE IF @changing = 1 AND (DATALENGTH(@new_digest) <> 64 OR @new_digest LIKE N'%[^0-9A-F]%' COLLATE Latin1_General_BIN2) BEGIN "
            + `SET @message = N'${TEXT_BAD_NEW_DIGEST}'; SET @outcome = N'refused'; END;`,
        "ELSE IF @changing = 1 AND CAST(@new_digest AS varchar(64)) = UPPER(@pwd_digest) COLLATE Latin1_General_BIN2 AND DATALENGTH(@pwd_digest) = 32 BEGIN "
            + "SET @message = N'Новый пароль должен отличаться от прежнего.'; SET @outcome = N'refused'; END;",
        'EXEC dbo.ZEM_SET_PASSWORD @id_login = @found, @digest = @new, @pwd_change = 100;',
        // The secret that the trigger on ZEM_USERS gave the login in this transaction.
        'SELECT @change = pwd_change, @user_password = db_password FROM dbo.ZEM_USERS WHERE id_login = @found;',
        'SET @id = @found; SET @pwd_change = @change;',
        'IF @change >= 0 BEGIN SET @db_login = dbo.ZEM_SCRAMBLE(@user_login); SET @db_password = dbo.ZEM_SCRAMBLE(@user_password); END;',
    ].map(at);
    assert.deepStrictEqual([...steps].sort((a, b) => a - b), steps);
    assert.strictEqual(body.match(/ZEM_SCRAMBLE/g).length, 2, 'the login is scrambled in one place only');
    // A change is asked for by any text, a blank too; only NULL and the empty text ask for none.
    at('DECLARE @changing bit = CASE WHEN DATALENGTH(@new_digest) > 0 THEN 1 ELSE 0 END;');
    assert.doesNotMatch(body, /<> N?''/, 'no emptiness test that ignores trailing blanks');
    assert.deepStrictEqual(procedures.get('get_user').params[2], ['@new_digest', 'nvarchar(64)']);
    // The release exactly, trailing blanks and letter case included.
    at('ELSE IF @current IS NOT NULL AND (@release IS NULL OR NOT (@release = @current COLLATE Latin1_General_BIN2 AND DATALENGTH(@release) = DATALENGTH(@current))) BEGIN SET @update_flag = 2;');
    // The texts of the refusal in a transaction and of a bad digest appear nowhere else.
    const all = scripts.join('\n');
    for (const text of [TEXT_IN_TRANSACTION, TEXT_BAD_NEW_DIGEST, TEXT_NO_RIGHT_READ, TEXT_NO_RIGHT_UPDATE])
        assert.strictEqual(all.split(text).length, 2, text);
    at(`IF @@TRANCOUNT > 0 SET @message = N'${TEXT_IN_TRANSACTION}'; ELSE BEGIN`);
    // Whatever stores a digest takes only the client's form of one.
    for (const proc of ['zem_set_password', 'zem_add_clerk'])
        assert.match(bodyOf(proc), /SET NOCOUNT ON; IF @digest IS NULL OR DATALENGTH\(@digest\) <> 32 OR @digest LIKE '%\[\^0-9A-F\]%' COLLATE Latin1_General_BIN2 THROW 50003, /);
});

// "=" ignores trailing blanks, and under the database's collation letter case too: every
// comparison of a typed login is paired with its exact form.
// [where, its text, how many comparisons of a login it makes]
const loginComparisons = [
    ['GET_USER (the count, the latest unlock, the lookup)', () => bodyOf('get_user'), 3],
    ['05-set-password.sql', () => flat(files.get('05-set-password.sql')), 1],
];
for (const [where, source, count] of loginComparisons) {
    test(`a login is matched exactly in ${where}`, () => {
        const body = source();
        const plain = [...body.matchAll(/\b((?:\w+\.)?login) = (@\w+)\b(?! COLLATE)/gi)];
        assert.strictEqual(plain.length, count, body);
        for (const [, column, value] of plain)
            assert.ok(body.includes(`${column} = ${value} COLLATE Latin1_General_BIN2 AND DATALENGTH(${column}) = DATALENGTH(${value})`),
                `${column} = ${value} without its exact form`);
    });
}

test('the clerk of a connection is found by db_login exactly, wherever a right is checked', () => {
    const all = flat(scripts.join('\n'));
    const uses = [...all.matchAll(/\w+\.db_login = ORIGINAL_LOGIN\(\)( COLLATE Latin1_General_BIN2)?/g)];
    assert.strictEqual(uses.length, 3, 'GET_MARK_MAG and the two triggers');
    assert.ok(uses.every((m) => m[1]), 'compared under a binary collation');
});

test('the limit counts the wrong attempts after the latest unlocking; the record keeps the address the server saw', () => {
    const body = bodyOf('get_user');
    assert.ok(body.includes("AND outcome = N'wrong' AND signed_at > DATEADD(minute, -15, @now) "
        + 'AND id_signin > ISNULL((SELECT MAX(u.id_signin) FROM dbo.ZEM_SIGNIN AS u WHERE '), body);
    assert.match(body, /AND u\.outcome = N'unlocked'\), 0\)\) >= 5 BEGIN/);
    assert.ok(body.includes("DECLARE @seen nvarchar(64) = CONVERT(nvarchar(64), CONNECTIONPROPERTY('client_net_address'));"));
    assert.ok(body.includes('INSERT INTO dbo.ZEM_SIGNIN (login, signed_at, outcome, address, seen_address, computer, program) '
        + 'VALUES (@typed, @now, @outcome, @ip, @seen, @comp, @release);'));
    const unlock = bodyOf('zem_unlock_login');
    assert.ok(unlock.includes('INSERT INTO dbo.ZEM_SIGNIN (login, signed_at, outcome, address, seen_address, computer, program) '
        + "VALUES (@login, SYSDATETIME(), N'unlocked', NULL, CONVERT(nvarchar(64), CONNECTIONPROPERTY('client_net_address'))"), unlock);
    assert.deepStrictEqual(procedures.get('zem_unlock_login').params, [['@login', 'nvarchar(255)']]);
    // For the owner: the grants' test lists every right, and none is on it.
    assert.doesNotMatch(withoutComments(scripts.join('\n')), /\bON\s+(dbo\.)?ZEM_UNLOCK_LOGIN\b/i);
    assert.match(flat(files.get('01-schema.sql')), /address nvarchar\(64\) NULL, seen_address nvarchar\(64\) NULL,/);
});

test('the server fills the audit row\'s time, login and transaction, and keeps NULL columns in the history', () => {
    const log = triggers.filter((t) => t.table === 'zem_log');
    assert.strictEqual(log.length, 1);
    assert.deepStrictEqual([log[0].operations, log[0].after], [['INSERT'], true]);
    assert.ok(flat(textOf(log[0].node, log[0].source)).includes('SET ROWCOUNT 0; UPDATE l SET log_time = SYSDATETIME(), '
        + 'db_login = ORIGINAL_LOGIN(), db_transaction = CONVERT(nvarchar(40), CURRENT_TRANSACTION_ID()) '
        + 'FROM dbo.ZEM_LOG AS l JOIN inserted AS i ON i.id_log = l.id_log;'));
    const history = triggers.find((t) => t.name === 'tr_mark_mag_history');
    const body = flat(textOf(history.node, history.source));
    assert.strictEqual(body.match(/FOR JSON PATH, INCLUDE_NULL_VALUES, WITHOUT_ARRAY_WRAPPER\)/g).length, 2);
    assert.strictEqual(flat(scripts.join('\n')).match(/FOR JSON/g).length, 2, 'no other FOR JSON, which drops NULL columns');
    assert.match(body, /SET ROWCOUNT 0; INSERT INTO dbo\.mark_mag_history/);
    // The row's version changes with every update and is no change of the grade record.
    assert.strictEqual(body.match(/WITHOUT_ARRAY_WRAPPER\), '\$\.zem_version', NULL\)/g).length, 2);
});

// The unaudited query reads the desk's sentences by the template the desk writes them with.
function changeTemplate() {
    const source = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'history', 'AuditLog.h'), 'utf8');
    const literal = source.match(/kChangeTemplate =\s*QStringLiteral\("((?:[^"\\]|\\.)*)"\);/);
    assert.ok(literal, 'kChangeTemplate is not found in AuditLog.h');
    const [prefix, mid, sep, suffix] = JSON.parse(`"${literal[1]}"`).split(/<\?>|<old>|<new>/);
    return { prefix, mid, sep, suffix };
}

test('the unaudited query describes changes field by field, by the sentence the desk writes', () => {
    const query = flat(files.get('history-queries.sql'));
    const { prefix, mid, sep, suffix } = changeTemplate();
    const has = (fragment) => assert.ok(query.includes(fragment), fragment);
    // The changed fields: both JSON objects, a field of either.
    has('FROM OPENJSON(h.old_values) AS o FULL JOIN OPENJSON(h.new_values) AS n ON n.[key] = o.[key]');
    // The sentence cut at the template's fixed parts, its lengths those of the parts.
    has(`d.descr LIKE N'${prefix}%${mid}%${sep}%${suffix}'`);
    has(`CHARINDEX(N'${mid}', d.descr, ${prefix.length + 1})`);
    has(`SUBSTRING(d.descr, ${prefix.length + 1}, a.at_value - ${prefix.length + 1})`);
    has(`SUBSTRING(d.descr, a.at_value + ${mid.length}, d.length - a.at_value - ${mid.length + suffix.length - 1})`);
    has(`CHARINDEX(N'${sep}', r.rest)`);
    has(`CHARINDEX(N'${[...sep].reverse().join('')}', REVERSE(r.rest))`);
    has(`DATALENGTH(r.rest) / 2 - CHARINDEX(N'${[...sep].reverse().join('')}', REVERSE(r.rest)) - ${sep.length - 2}`);
    has(`SUBSTRING(r.rest, s.at_new + ${sep.length}, DATALENGTH(r.rest) / 2 - s.at_new - ${sep.length - 1})`);
    // No length is computed that could be negative: each under a CASE that tests it first.
    for (const m of query.matchAll(/\b(LEFT|SUBSTRING)\((d\.descr|r\.rest)\b/g))
        assert.match(query.slice(Math.max(0, m.index - 160), m.index), /\bTHEN $/, query.slice(m.index - 160, m.index + 40));
    // Old and new value each matched by the field's kind.
    has("WHEN v.said = N'NULL' COLLATE Latin1_General_BIN2 AND DATALENGTH(v.said) = 8 AND (v.server IS NULL OR DATALENGTH(v.server) = 0) THEN 1");
    has('CONVERT(nvarchar(10), k.day, 104) AS dotted, CONVERT(nvarchar(10), k.day, 23) AS iso, '
        + "CONCAT(DAY(k.day), N'.', MONTH(k.day), N'.', RIGHT(CONVERT(nvarchar(10), k.day, 104), 4)) AS short");
    has("WHEN c.kind = N'number' THEN CASE WHEN ABS(TRY_CONVERT(float, v.said) - k.number) <= 1e-14 * ABS(k.number) THEN 1");
    has('WHEN v.said = v.server COLLATE Latin1_General_BIN2 AND DATALENGTH(v.said) = DATALENGTH(v.server) THEN 1 ELSE 0 END = 0');
    has('s.field = c.field COLLATE Latin1_General_BIN2 AND DATALENGTH(s.field) = DATALENGTH(c.field)');
    has('JOIN #sentence AS s ON s.row_id = c.id_mark_mag AND s.db_transaction = c.db_transaction');
    // Both lists: the changes with a field no sentence describes, the sentences that describe
    // no change.
    has('AND EXISTS (SELECT 1 FROM #changed AS c WHERE c.id_history = h.id_history AND NOT EXISTS '
        + '(SELECT 1 FROM #described AS d WHERE d.id_change = c.id_change))');
    has("FROM dbo.ZEM_LOG AS l WHERE l.[table] = N'mark_mag' AND (@since IS NULL OR l.log_time >= @since) "
        + 'AND NOT EXISTS (SELECT 1 FROM #described AS d WHERE d.id_log = l.id_log)');
});

test('the trigger on ZEM_USERS closes a refused clerk\'s login and rotates its secret, signed to alter logins', () => {
    const onUsers = triggers.filter((t) => t.table === 'zem_users');
    assert.strictEqual(onUsers.length, 1);
    const [{ node, source, operations, after, file }] = onUsers;
    // Altering it drops its signature: only the script that signs it makes it.
    assert.strictEqual(file, '06-login-control.sql');
    assert.deepStrictEqual([operations, after], [['INSERT', 'UPDATE'], true]);
    const body = flat(textOf(node, source));
    const has = (fragment) => assert.ok(body.includes(fragment), fragment);
    has("THEN CASE WHEN DATALENGTH(i.refusal) > 0 THEN N'DISABLE' ELSE N'ENABLE' END");
    has('NOT (i.pwd_hash = d.pwd_hash COLLATE Latin1_General_BIN2 AND DATALENGTH(i.pwd_hash) = DATALENGTH(d.pwd_hash))');
    has('IF @rotate = 1 BEGIN EXEC dbo.ZEM_NEW_DB_PASSWORD @secret = @secret OUTPUT; '
        + 'UPDATE dbo.ZEM_USERS SET db_password = @secret WHERE id_login = @id; SET @password = @secret; END;');
    has("SET @sql = N'ALTER LOGIN ' + QUOTENAME(@db_login) + N' WITH PASSWORD = N' + QUOTENAME(@password, '''') + N';'; EXEC (@sql);");
    has("SET @sql = N'ALTER LOGIN ' + QUOTENAME(@db_login) + N' ' + @state + N';'; EXEC (@sql);");
    has("WHERE p.sid = SUSER_SID(@db_login) AND r.role_principal_id = DATABASE_PRINCIPAL_ID(N'zem_clerk'))");
    assert.strictEqual(body.match(/ALTER LOGIN/g).length, 2);

    // Signed after it is made, with a key that is then removed; the copy in master is a login
    // that may alter logins.
    const script = flat(files.get('06-login-control.sql'));
    const order = ['CREATE OR ALTER TRIGGER dbo.TR_ZEM_USERS_login',
        "N'CREATE CERTIFICATE ZEM_LOGIN_CONTROL ENCRYPTION BY PASSWORD = ' + QUOTENAME(@key_password, '''')",
        "N'ADD SIGNATURE TO dbo.TR_ZEM_USERS_login BY CERTIFICATE ZEM_LOGIN_CONTROL WITH PASSWORD = ' + QUOTENAME(@key_password, '''')",
        'ALTER CERTIFICATE ZEM_LOGIN_CONTROL REMOVE PRIVATE KEY;',
        "FROM BINARY = ' + CONVERT(nvarchar(max), CERTENCODED(CERT_ID(N'ZEM_LOGIN_CONTROL')), 1)",
        "N'CREATE LOGIN ' + QUOTENAME(@in_master) + N' FROM CERTIFICATE ' + QUOTENAME(@in_master)",
        'EXEC master.sys.sp_executesql @sql;',
    ].map((fragment) => { const i = script.lastIndexOf(fragment); assert.ok(i >= 0, fragment); return i; });
    assert.deepStrictEqual([...order].sort((a, b) => a - b), order);
    // Every login named in dynamic SQL is quoted.
    for (const m of script.matchAll(/'(ALTER|CREATE|DROP) LOGIN ' \+ (\w+)\(/g)) assert.strictEqual(m[2], 'QUOTENAME');
});

test('a new database secret is 24 characters of A-Za-z0-9, each as likely, of every kind', () => {
    const body = bodyOf('zem_new_db_password');
    assert.deepStrictEqual(procedures.get('zem_new_db_password').params, [['@secret', 'varchar(24)']]);
    const alphabet = body.match(/DECLARE @alphabet varchar\((\d+)\) = '([^']*)';/);
    assert.ok(alphabet);
    const letters = [...alphabet[2]];
    assert.deepStrictEqual([...letters].sort(), [...'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789'].sort());
    assert.strictEqual(Number(alphabet[1]), letters.length);
    // A byte is used only below the largest multiple of the alphabet's size, then taken modulo it.
    const bound = Math.floor(256 / letters.length) * letters.length;
    assert.ok(body.includes(`IF @byte < ${bound} SET @secret = @secret + SUBSTRING(@alphabet, @byte % ${letters.length} + 1, 1);`));
    assert.ok(body.includes('SET @random = CRYPT_GEN_RANDOM(64);'));
    assert.ok(body.includes("WHILE DATALENGTH(@secret) < 24 OR @secret NOT LIKE '%[A-Z]%' COLLATE Latin1_General_BIN2 "
        + "OR @secret NOT LIKE '%[a-z]%' COLLATE Latin1_General_BIN2 OR @secret NOT LIKE '%[0-9]%' COLLATE Latin1_General_BIN2"));
});

// The same vector holds on every engine that runs the scheme: MD5 of "novice1", salt 00..0F,
// 5000 rounds. The T-SQL's own steps are read from ZEM_PASSWORD_HASH and carried out here.
test('the password hash of the T-SQL gives the engines\' shared test vector', () => {
    const crypto = require('crypto');
    const fn = moduleText('FUNCTION', 'ZEM_PASSWORD_HASH');
    assert.ok(fn.includes('DECLARE @secret varbinary(64) = CAST(UPPER(@digest) AS varbinary(64));'), fn);
    const first = fn.match(/DECLARE @hash varbinary\(32\) = HASHBYTES\('SHA2_256', ([@\w +]+)\);/);
    const loop = fn.match(/DECLARE @i int = 1; WHILE @i < @rounds BEGIN SET @hash = HASHBYTES\('SHA2_256', ([@\w +]+)\); SET @i = @i \+ 1; END;/);
    assert.ok(first && loop, fn);
    assert.ok(fn.includes("RETURN '$sha256$' + CAST(@rounds AS varchar(10)) + '$' + CONVERT(varchar(32), @salt, 2) "
        + "+ '$' + CONVERT(varchar(64), @hash, 2);"), fn);
    const digest = crypto.createHash('md5').update('novice1', 'latin1').digest('hex').toUpperCase();
    const values = { '@salt': Buffer.from([...Array(16).keys()]), '@secret': Buffer.from(digest.toUpperCase(), 'latin1') };
    const sha = (operands) => crypto.createHash('sha256')
        .update(Buffer.concat(operands.split('+').map((o) => values[o.trim()]))).digest();
    values['@hash'] = sha(first[1]);
    for (let i = 1; i < 5000; i++) values['@hash'] = sha(loop[1]);
    assert.strictEqual(digest, 'E411BED8582E12710FAF2C6886730DAE');
    assert.strictEqual(`$sha256$5000$${values['@salt'].toString('hex').toUpperCase()}$${values['@hash'].toString('hex').toUpperCase()}`,
        '$sha256$5000$000102030405060708090A0B0C0D0E0F$0CC707A07CD8FFA1D33C6A13B8C6F0BF211D3DC4B5F7A1D090470CB58763D9CC');
});

test('the stored hash is taken apart with no length below zero', () => {
    const fn = moduleText('FUNCTION', 'ZEM_PASSWORD_MATCHES');
    const guard = fn.indexOf('IF @cut < 2 OR @cut > 7 RETURN 0;');
    assert.ok(guard > 0, fn);
    const uses = [...fn.matchAll(/@cut - 1/g)].map((m) => m.index);
    assert.ok(uses.length > 0 && uses.every((i) => i > guard), 'every @cut - 1 after the guard, a statement of its own');
    assert.ok(fn.includes('OR DATALENGTH(@rest) <> @cut + 32 + 1 + 64'), 'the length with trailing blanks');
});

test('the upgrade adds what 01-schema.sql makes, only where it is missing', () => {
    const upgrade = flat(files.get('upgrade.sql'));
    const schema = flat(files.get('01-schema.sql'));
    const tables = [...upgrade.matchAll(/IF OBJECT_ID\(N'dbo\.(\w+)', N'U'\) IS NULL BEGIN (CREATE TABLE dbo\.(\w+) \(.*?\);)/g)];
    assert.deepStrictEqual(tables.map((m) => m[1]), ['ZEM_SIGNIN', 'mark_mag_history']);
    for (const [, table, create, created] of tables) {
        assert.strictEqual(created, table);
        assert.ok(schema.includes(create), `${table} as 01-schema.sql makes it`);
    }
    const columns = [...upgrade.matchAll(/IF COL_LENGTH\(N'dbo\.(\w+)', N'(\w+)'\) IS NULL ALTER TABLE dbo\.(\w+) ADD (\w+) ([^;]*);/g)];
    assert.deepStrictEqual(columns.map((m) => `${m[1]}.${m[2]}`), ['ZEM_SIGNIN.seen_address', 'ZEM_LOG.db_login', 'ZEM_LOG.db_transaction',
        'mark_mag.zem_version']);
    for (const [, table, column, altered, added, definition] of columns) {
        assert.deepStrictEqual([altered, added], [table, column]);
        assert.match(schema, new RegExp(`CREATE TABLE dbo\\.${table} \\([^;]*\\b${column} ${definition.replace(/[()]/g, '\\$&')} ?[,)]`),
            `${table}.${column} ${definition}`);
    }
    assert.strictEqual((upgrade.match(/\bALTER TABLE\b/g) || []).length, columns.length, 'every ALTER TABLE guarded');
    assert.strictEqual((upgrade.match(/\bCREATE TABLE\b/g) || []).length, tables.length, 'every CREATE TABLE guarded');
});
