-- ZEM 19 on PostgreSQL: GET_USER, GET_MARK_MAG and the functions behind them.
--   psql -v ON_ERROR_STOP=1 -d zem -f 02-functions.sql
-- Every function is created or replaced, so the script may be run again after a change.
-- GET_USER and GET_MARK_MAG run with the rights of their owner (the schema's owner), as a
-- procedure does on SQL Server through its owner: the bootstrap role reads nothing itself,
-- and a clerk reads a grade record only through GET_MARK_MAG. Their search path is fixed,
-- so that a caller cannot put objects of its own in their way.

-- The client's ShiftUp raises every character code by 5, modulo 256; this lowers it, so
-- that the role and password that GET_USER hands out arrive scrambled. ZEM_USERS keeps
-- db_login and db_password to printable ASCII, one byte each in every code page.
CREATE OR REPLACE FUNCTION zem_scramble(p_text text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
SET search_path = public, pg_temp
AS $$
    SELECT coalesce(string_agg(chr((ascii(c) + 251) % 256), '' ORDER BY n), '')
    FROM unnest(string_to_array(p_text, NULL)) WITH ORDINALITY AS t(c, n)
$$;

-- Salted slow hash of a password digest, the same as dbo.ZEM_PASSWORD_HASH on SQL Server:
-- SHA-256 over salt and digest, iterated p_rounds times, each round over the previous hash,
-- the salt and the digest:  $sha256$<rounds>$<salt, 32 hex digits>$<hash, 64 hex digits>
CREATE OR REPLACE FUNCTION zem_password_hash(p_digest text, p_salt bytea, p_rounds integer)
RETURNS text
LANGUAGE plpgsql IMMUTABLE STRICT
SET search_path = public, pg_temp
AS $$
DECLARE
    secret bytea := convert_to(upper(p_digest), 'UTF8');
    hash bytea := sha256(p_salt || secret);
BEGIN
    FOR i IN 2 .. p_rounds LOOP
        hash := sha256(hash || p_salt || secret);
    END LOOP;
    RETURN '$sha256$' || p_rounds || '$' || upper(encode(p_salt, 'hex')) || '$'
        || upper(encode(hash, 'hex'));
END;
$$;

-- Whether a password digest matches a stored hash; a NULL or a hash of another form never
-- matches.
CREATE OR REPLACE FUNCTION zem_password_matches(p_digest text, p_stored text) RETURNS boolean
LANGUAGE plpgsql IMMUTABLE
SET search_path = public, pg_temp
AS $$
DECLARE
    parts text[];
BEGIN
    IF p_digest IS NULL OR p_stored IS NULL
        OR p_stored !~ '^\$sha256\$[0-9]{1,6}\$[0-9A-F]{32}\$[0-9A-F]{64}$' THEN
        RETURN false;
    END IF;
    parts := string_to_array(p_stored, '$');
    RETURN zem_password_hash(p_digest, decode(parts[4], 'hex'), parts[3]::integer) = p_stored;
END;
$$;

-- A fresh random salt of 16 bytes.
CREATE OR REPLACE FUNCTION zem_salt() RETURNS bytea
LANGUAGE sql VOLATILE
SET search_path = public, pg_temp
AS $$
    SELECT decode(md5(gen_random_uuid()::text || clock_timestamp()::text), 'hex')
$$;

-- Stores a new password digest of a clerk, salted and hashed, with the password-change
-- indicator that GET_USER is to return from now on.
CREATE OR REPLACE FUNCTION zem_set_password(p_id_login integer, p_digest text,
                                            p_pwd_change integer) RETURNS void
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
BEGIN
    UPDATE zem_users SET pwd_hash = zem_password_hash(p_digest, zem_salt(), 5000),
        pwd_change = p_pwd_change
    WHERE id_login = p_id_login;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'No clerk has this id.';
    END IF;
END;
$$;

-- Adds a clerk whose database role exists already (04-add-clerk.sql creates it) and returns
-- the clerk's id, which mm_user pairs with exam sheets.
CREATE OR REPLACE FUNCTION zem_add_clerk(p_login text, p_digest text, p_db_login text,
                                         p_db_password text, p_pwd_change integer DEFAULT -1)
RETURNS integer
LANGUAGE sql
SET search_path = public, pg_temp
AS $$
    INSERT INTO zem_users (login, pwd_hash, pwd_change, db_login, db_password)
    VALUES (p_login, zem_password_hash(p_digest, zem_salt(), 5000), p_pwd_change,
        p_db_login, p_db_password)
    RETURNING id_login
$$;

-- The server's clock: the time the sign-in limit counts by and every time the server writes
-- (sign-ins, the history of grade changes, the audit). A point in time (timestamptz), so
-- that a session's TimeZone moves nothing. A function of its own, so that the owner (and no
-- one else) can set the time, as the tests do.
DO $$
BEGIN
    -- Until this release the clock was the session's local time: it goes, and comes back
    -- below as a point in time.
    IF to_regprocedure('zem_now()') IS NOT NULL
        AND (SELECT prorettype FROM pg_proc WHERE oid = to_regprocedure('zem_now()'))
            <> 'timestamptz'::regtype THEN
        DROP FUNCTION zem_now();
    END IF;
END
$$;
CREATE OR REPLACE FUNCTION zem_now() RETURNS timestamptz
LANGUAGE sql STABLE
SET search_path = public, pg_temp
AS $$
    SELECT statement_timestamp()
$$;

-- The texts GET_USER answers with beside the clerk's own refusal.
CREATE OR REPLACE FUNCTION zem_signin_text(p_name text) RETURNS text
LANGUAGE sql IMMUTABLE STRICT
SET search_path = public, pg_temp
AS $$
    SELECT CASE p_name
        WHEN 'wrong' THEN 'Неверно ввели логин или пароль.'
        WHEN 'throttled' THEN 'Слишком много неудачных попыток входа под этим логином: вход под '
            || 'ним закрыт на 15 минут. Повторите позже или обратитесь к администратору.'
        WHEN 'same' THEN 'Новый пароль должен отличаться от прежнего.'
        WHEN 'bad digest' THEN 'Новый пароль не принят: программа прислала его в неверном виде. '
            || 'Обновите программу или обратитесь к администратору.'
        WHEN 'busy' THEN 'Вход не выполнен: под этим логином сейчас идёт другая проверка входа, '
            || 'которая не завершилась. Повторите вход через минуту; если так будет и дальше, '
            || 'сообщите администратору базы данных.'
        WHEN 'not recorded' THEN 'Вход не выполнен: ответ на проверку входа выдаётся только '
            || 'после того, как попытка записана. Войдите через программу ZEM 19.'
    END
$$;

-- A new secret of a clerk's database role: 24 characters of A-Za-z0-9 from the server's
-- strong random source (the random part of gen_random_uuid), each byte taken only below
-- 248 = 4 * 62, so that every character is as likely as any other.
CREATE OR REPLACE FUNCTION zem_role_secret() RETURNS text
LANGUAGE plpgsql VOLATILE
SET search_path = public, pg_temp
AS $$
DECLARE
    letters constant text := 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789';
    secret text := '';
    bytes bytea;
    b integer;
BEGIN
    WHILE length(secret) < 24 LOOP
        bytes := uuid_send(gen_random_uuid());
        -- Bytes 6 and 8 carry the uuid's version and variant.
        FOR i IN 0 .. 15 LOOP
            CONTINUE WHEN i IN (6, 8);
            b := get_byte(bytes, i);
            IF b < 248 AND length(secret) < 24 THEN
                secret := secret || substr(letters, b % 62 + 1, 1);
            END IF;
        END LOOP;
    END LOOP;
    RETURN secret;
END;
$$;

-- A clerk's database role as zem_users has it: closed (NOLOGIN) while a clerk of that role
-- has a refusal, open otherwise. A role that does not exist (yet) is left alone; a role that
-- is not a clerk's (a member of zem_clerk, not a superuser) is refused, so that no row of
-- zem_users can close or change the bootstrap role or the owner. The owner needs CREATEROLE.
CREATE OR REPLACE FUNCTION zem_sync_role(p_role text, p_password text DEFAULT NULL)
RETURNS void
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_role IS NULL OR NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = p_role) THEN
        RETURN;
    END IF;
    IF to_regrole('zem_clerk') IS NULL OR NOT pg_has_role(p_role, 'zem_clerk', 'MEMBER')
        OR p_role = 'zem_clerk' OR (SELECT rolsuper FROM pg_roles WHERE rolname = p_role) THEN
        RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
            MESSAGE = format('The database role %s of a clerk is not a member of zem_clerk; '
                             'make it one (GRANT zem_clerk TO %I) or name a clerk''s role.',
                             p_role, p_role);
    END IF;
    IF EXISTS (SELECT 1 FROM zem_users u WHERE u.db_login = p_role
               AND coalesce(u.refusal, '') <> '') THEN
        EXECUTE format('ALTER ROLE %I NOLOGIN', p_role);
    ELSE
        EXECUTE format('ALTER ROLE %I LOGIN', p_role);
    END IF;
    IF p_password IS NOT NULL THEN
        EXECUTE format('ALTER ROLE %I PASSWORD %L', p_role, p_password);
    END IF;
END;
$$;

-- Every clerk's role as zem_users has it: open or closed, with the password GET_USER hands
-- out. For a database restored or copied from another, whose roles (which belong to the
-- whole server) have moved on since.
CREATE OR REPLACE FUNCTION zem_sync_roles() RETURNS integer
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
DECLARE
    r record;
    n integer := 0;
BEGIN
    FOR r IN SELECT DISTINCT ON (u.db_login) u.db_login, u.db_password FROM zem_users u
             ORDER BY u.db_login, u.id_login LOOP
        -- Clerks who share a role share its password.
        UPDATE zem_users u SET db_password = r.db_password
        WHERE u.db_login = r.db_login AND u.db_password IS DISTINCT FROM r.db_password;
        PERFORM zem_sync_role(r.db_login, r.db_password);
        n := n + 1;
    END LOOP;
    RETURN n;
END;
$$;

-- A password change gives the clerk's role a new secret, unless the same change names one.
CREATE OR REPLACE FUNCTION zem_users_secret() RETURNS trigger
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
BEGIN
    IF NEW.pwd_hash IS DISTINCT FROM OLD.pwd_hash
        AND NEW.db_password IS NOT DISTINCT FROM OLD.db_password THEN
        NEW.db_password := zem_role_secret();
    END IF;
    RETURN NEW;
END;
$$;
CREATE OR REPLACE TRIGGER zem_users_secret BEFORE UPDATE ON zem_users
    FOR EACH ROW EXECUTE FUNCTION zem_users_secret();

-- The clerk's role follows the row, in the same transaction: a refusal set closes it, a
-- refusal cleared opens it, a new db_password becomes its password (and that of every clerk
-- of the same role). Runs with its owner's rights, whoever changed the row.
CREATE OR REPLACE FUNCTION zem_users_role() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    IF TG_OP IN ('UPDATE', 'DELETE') AND (TG_OP = 'DELETE' OR OLD.db_login <> NEW.db_login) THEN
        PERFORM zem_sync_role(OLD.db_login);
    END IF;
    IF TG_OP = 'DELETE' THEN
        RETURN NULL;
    END IF;
    IF TG_OP = 'INSERT' OR OLD.db_password IS DISTINCT FROM NEW.db_password
        OR OLD.db_login <> NEW.db_login THEN
        UPDATE zem_users u SET db_password = NEW.db_password
        WHERE u.db_login = NEW.db_login AND u.id_login <> NEW.id_login
            AND u.db_password IS DISTINCT FROM NEW.db_password;
        PERFORM zem_sync_role(NEW.db_login, NEW.db_password);
    ELSIF coalesce(OLD.refusal, '') IS DISTINCT FROM coalesce(NEW.refusal, '') THEN
        PERFORM zem_sync_role(NEW.db_login);
    END IF;
    RETURN NULL;
END;
$$;
CREATE OR REPLACE TRIGGER zem_users_role AFTER INSERT OR UPDATE OR DELETE ON zem_users
    FOR EACH ROW EXECUTE FUNCTION zem_users_role();

-- The administrator lifts a login's lock-out: the wrong attempts before this row no longer
-- count. Returns the row's id.
CREATE OR REPLACE FUNCTION zem_unlock_login(p_login text) RETURNS integer
LANGUAGE sql
SET search_path = public, pg_temp
AS $$
    INSERT INTO zem_signin (login, signed_at, outcome, seen_address)
    VALUES (p_login, zem_now(), 'unlocked', host(inet_client_addr()))
    RETURNING id_signin
$$;

-- Whether the role that connected may read and change this grade record: its owner (or a
-- superuser) always; a clerk's role when mm_user pairs the sheet with a clerk of that role.
-- session_user is the role that connected, whatever role it has set since.
CREATE OR REPLACE FUNCTION zem_has_right(p_id_mark_mag integer) RETURNS boolean
LANGUAGE sql STABLE
SET search_path = public, pg_temp
AS $$
    SELECT pg_has_role(session_user, (SELECT relowner FROM pg_class
                                       WHERE oid = 'public.mark_mag'::regclass), 'USAGE')
        OR EXISTS (SELECT 1 FROM mm_user m JOIN zem_users u ON u.id_login = m.id_login
                   WHERE m.id_mark_mag = p_id_mark_mag AND u.db_login = session_user)
$$;

-- GET_USER's first step: counts, checks and records one sign-in attempt, and keeps its answer
-- for the second step, zem_signin_answer. It hands out nothing but the attempt's ticket, and
-- that answer is given only once the attempt is committed: an attempt undone, or one whose
-- transaction fails, answers nothing. The attempts of one login wait for each other at the
-- login's row of zem_signin_gate, which every attempt updates: in any isolation level an
-- attempt counts every attempt committed before it, or fails (serialisation) unchecked. It
-- does the same work for a right password as for a wrong one, so that its time tells
-- nothing; what a change costs is done by the second step.
CREATE OR REPLACE FUNCTION zem_signin_attempt(p_login text, p_pwd_digest text,
                                              p_new_digest text, p_release text, p_ip text,
                                              p_comp text, p_login_again text,
                                              p_reserved text, p_mode text)
RETURNS TABLE (ticket integer, token uuid)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = public, pg_temp
-- A login held by another attempt that does not end is answered "busy" after this long.
SET lock_timeout = '3s'
AS $$
DECLARE
    v_current text;
    v_user zem_users%ROWTYPE;
    v_matches boolean;
    -- The login as ZEM_SIGNIN keeps it; no clerk's login is longer.
    v_login text := left(coalesce(p_login, ''), 255);
    v_now timestamptz;
    v_outcome text := 'accepted';
    v_message text := '';
    v_update integer := 0;
    v_hand_out boolean := false;
    v_id_login integer := 0;
    v_pwd_change integer := 100;
    v_new_hash text;
    v_id_signin integer;
    v_token uuid := gen_random_uuid();
    v_busy boolean := false;
BEGIN
    BEGIN
        INSERT INTO zem_signin_gate AS g (login, attempts) VALUES (v_login, 1)
        ON CONFLICT (login) DO UPDATE SET attempts = g.attempts + 1;
    EXCEPTION WHEN lock_not_available THEN
        v_busy := true;
    END;
    v_now := zem_now();
    -- A new digest of the right form is hashed whatever the password: the time taken is the
    -- same for a right password as for a wrong one.
    IF coalesce(p_new_digest, '') ~ '^[0-9A-F]{32}$' THEN
        v_new_hash := zem_password_hash(p_new_digest, zem_salt(), 5000);
    END IF;
    SELECT r.current_release INTO v_current FROM zem_release r WHERE r.id = 1;
    IF v_busy THEN
        v_message := zem_signin_text('busy');
        v_outcome := 'busy';
    ELSIF v_current IS NOT NULL AND (p_release IS NULL OR p_release <> v_current) THEN
        v_update := 2;
        v_outcome := 'update';
    ELSIF (SELECT count(*) FROM zem_signin s
           WHERE s.login = v_login AND s.outcome = 'wrong'
               AND s.signed_at > v_now - interval '15 minutes'
               AND s.id_signin > coalesce((SELECT max(o.id_signin) FROM zem_signin o
                                          WHERE o.login = v_login AND o.outcome = 'unlocked'),
                                         0)) >= 5 THEN
        v_message := zem_signin_text('throttled');
        v_outcome := 'throttled';
    ELSE
        SELECT * INTO v_user FROM zem_users u WHERE u.login = p_login;
        -- An unknown login costs a hash like a known one, so that the time taken does not
        -- tell which logins exist.
        v_matches := zem_password_matches(p_pwd_digest, coalesce(v_user.pwd_hash,
            '$sha256$5000$' || repeat('0', 32) || '$' || repeat('0', 64)));
        IF v_user.id_login IS NULL OR NOT v_matches THEN
            v_message := zem_signin_text('wrong');
            v_outcome := 'wrong';
        ELSIF coalesce(v_user.refusal, '') <> '' THEN
            v_message := v_user.refusal;
            v_outcome := 'refused';
        ELSIF coalesce(p_new_digest, '') <> '' AND v_new_hash IS NULL THEN
            v_message := zem_signin_text('bad digest');
            v_outcome := 'refused';
        ELSIF coalesce(p_new_digest, '') <> '' AND upper(p_new_digest) = upper(p_pwd_digest) THEN
            v_message := zem_signin_text('same');
            v_outcome := 'refused';
        ELSE
            v_id_login := v_user.id_login;
            IF coalesce(p_new_digest, '') <> '' THEN
                v_pwd_change := 100;
                v_hand_out := true;
            ELSE
                v_pwd_change := v_user.pwd_change;
                -- While a change is demanded the client asks for it and signs in with the
                -- change call: no database role before.
                v_hand_out := v_user.pwd_change >= 0;
            END IF;
        END IF;
    END IF;
    IF v_outcome <> 'accepted' OR coalesce(p_new_digest, '') = '' THEN
        v_new_hash := NULL;
    END IF;
    INSERT INTO zem_signin (login, signed_at, outcome, address, computer, program, seen_address)
    VALUES (v_login, v_now, v_outcome, left(p_ip, 64), left(p_comp, 256), left(p_release, 100),
            host(inet_client_addr()))
    RETURNING id_signin INTO v_id_signin;
    -- Answers that nobody came for.
    DELETE FROM zem_signin_answer a WHERE a.made_at < clock_timestamp() - interval '5 minutes';
    INSERT INTO zem_signin_answer (id_signin, token, xact, made_at, id_login, pwd_change,
                                   message, update_flag, hand_out, new_pwd_hash)
    VALUES (v_id_signin, v_token, pg_current_xact_id(), clock_timestamp(), v_id_login,
            v_pwd_change, v_message, v_update, v_hand_out, v_new_hash);
    ticket := v_id_signin;
    token := v_token;
    RETURN NEXT;
END;
$$;

-- GET_USER's second step: the answer to an attempt whose transaction has committed, given
-- once; a change of password that the attempt accepted is stored now (and gives the clerk's
-- role a new secret, zem_users_secret). An attempt not (yet) committed answers nothing.
CREATE OR REPLACE FUNCTION zem_signin_answer(p_ticket integer, p_token uuid)
RETURNS TABLE (db_login text, db_password text, id_login integer, pwd_change integer,
               message text, update_flag integer)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
    a zem_signin_answer%ROWTYPE;
    v_user zem_users%ROWTYPE;
BEGIN
    SELECT * INTO a FROM zem_signin_answer s WHERE s.id_signin = p_ticket AND s.token = p_token
    FOR UPDATE;
    IF a.id_signin IS NULL OR pg_xact_status(a.xact) IS DISTINCT FROM 'committed' THEN
        RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
            MESSAGE = zem_signin_text('not recorded');
    END IF;
    DELETE FROM zem_signin_answer s WHERE s.id_signin = a.id_signin;
    db_login := ''; db_password := ''; id_login := a.id_login; pwd_change := a.pwd_change;
    message := a.message; update_flag := a.update_flag;
    IF a.new_pwd_hash IS NOT NULL THEN
        UPDATE zem_users u SET pwd_hash = a.new_pwd_hash, pwd_change = 100
        WHERE u.id_login = a.id_login;
    END IF;
    IF a.hand_out THEN
        SELECT * INTO v_user FROM zem_users u WHERE u.id_login = a.id_login;
        db_login := zem_scramble(v_user.db_login);
        db_password := zem_scramble(v_user.db_password);
    END IF;
    RETURN NEXT;
END;
$$;

-- The sign-in check of the ZEM 19 client, run under the bootstrap role: the contract of
-- dbo.GET_USER on SQL Server (see its comment in ../mssql/02-procedures.sql), nine text
-- parameters by position and one row of six columns, here as a procedure's output
-- parameters: CALL get_user($1, ..., $9, NULL, NULL, NULL, NULL, NULL, NULL). Every attempt
-- is recorded in ZEM_SIGNIN (parameters 1, 5, 6 and 4) and committed before its answer is
-- read; a login with five wrong passwords (or five tries of an unknown login) within 15
-- minutes is refused, the right password too, until the window has passed or the
-- administrator lifts it (zem_unlock_login).
-- A procedure that commits: CALL refuses it inside a transaction block (invalid transaction
-- termination) before anything is checked. It runs with the caller's rights, as a procedure
-- that commits must; the two steps it calls run with their owner's.
DO $$
BEGIN
    -- Until this release GET_USER was a function: whoever could run it may run the procedure
    -- (granted below, once it is made).
    IF (SELECT prokind FROM pg_proc WHERE oid = to_regprocedure(
            'get_user(text, text, text, text, text, text, text, text, text)')) = 'f' THEN
        PERFORM set_config('zem.get_user_callers', coalesce((
            SELECT string_agg(a.grantee::regrole::text, ', ')
            FROM pg_proc p, aclexplode(p.proacl) a
            WHERE p.oid = to_regprocedure(
                'get_user(text, text, text, text, text, text, text, text, text)')
                AND a.privilege_type = 'EXECUTE' AND a.grantee <> 0
                AND a.grantee <> p.proowner), ''), false);
        DROP FUNCTION get_user(text, text, text, text, text, text, text, text, text);
    END IF;
END
$$;
CREATE OR REPLACE PROCEDURE get_user(p_login text, p_pwd_digest text, p_new_digest text,
                                     p_release text, p_ip text, p_comp text,
                                     p_login_again text, p_reserved text, p_mode text,
                                     OUT db_login text, OUT db_password text,
                                     OUT id_login integer, OUT pwd_change integer,
                                     OUT message text, OUT update_flag integer)
LANGUAGE plpgsql
AS $$
DECLARE
    v_ticket integer;
    v_token uuid;
BEGIN
    COMMIT;
    -- The attempt counts every one before it without waiting to fail on a snapshot.
    SET TRANSACTION ISOLATION LEVEL READ COMMITTED;
    SELECT t.ticket, t.token INTO v_ticket, v_token
    FROM public.zem_signin_attempt(p_login, p_pwd_digest, p_new_digest, p_release, p_ip,
                                   p_comp, p_login_again, p_reserved, p_mode) AS t;
    COMMIT;
    -- The answer's transaction (a password change) cannot fail to commit on a snapshot either.
    SET TRANSACTION ISOLATION LEVEL READ COMMITTED;
    SELECT a.db_login, a.db_password, a.id_login, a.pwd_change, a.message, a.update_flag
    INTO db_login, db_password, id_login, pwd_change, message, update_flag
    FROM public.zem_signin_answer(v_ticket, v_token) AS a;
END;
$$;

-- The grade record with this id, every column of mark_mag, for the client's grade-record
-- dataset ("GET_MARK_MAG;1"); the client posts its edits to mark_mag by the key. A clerk's
-- role reads only a record of a sheet that mm_user pairs with a clerk of that role.
CREATE OR REPLACE FUNCTION get_mark_mag(p_id_mark_mag integer DEFAULT NULL)
RETURNS SETOF mark_mag
LANGUAGE plpgsql STABLE SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    IF p_id_mark_mag IS NULL THEN
        RETURN;
    END IF;
    IF NOT zem_has_right(p_id_mark_mag) THEN
        RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
            MESSAGE = 'Оценочная запись не открыта: у вас нет права на этот экзаменационный '
                      'лист. Попросите администратора базы данных выдать вам право на него.';
    END IF;
    RETURN QUERY SELECT * FROM mark_mag m WHERE m.id_mark_mag = p_id_mark_mag;
END;
$$;

-- Functions are executable by everyone unless told otherwise: here only by the roles that
-- 03-logins.sql names.
REVOKE ALL ON FUNCTION zem_scramble(text), zem_password_hash(text, bytea, integer),
    zem_password_matches(text, text), zem_salt(),
    zem_set_password(integer, text, integer),
    zem_add_clerk(text, text, text, text, integer),
    zem_signin_text(text), zem_role_secret(), zem_sync_role(text, text), zem_sync_roles(),
    zem_users_secret(), zem_users_role(), zem_unlock_login(text), zem_has_right(integer),
    zem_signin_attempt(text, text, text, text, text, text, text, text, text),
    zem_signin_answer(integer, uuid),
    get_mark_mag(integer), zem_now() FROM PUBLIC;
REVOKE ALL ON PROCEDURE get_user(text, text, text, text, text, text, text, text, text,
                                 text, text, integer, integer, text, integer) FROM PUBLIC;

-- Whoever may run GET_USER (the bootstrap role, 03-logins.sql; on a database of an earlier
-- release, whoever could run the function it was) may run its two steps.
DO $$
DECLARE
    r record;
BEGIN
    FOR r IN
        SELECT nullif(current_setting('zem.get_user_callers', true), '') AS callers
    LOOP
        IF r.callers IS NOT NULL THEN
            EXECUTE format('GRANT EXECUTE ON PROCEDURE get_user(text, text, text, text, text, '
                           'text, text, text, text, text, text, integer, integer, text, '
                           'integer) TO %s', r.callers);
        END IF;
    END LOOP;
    PERFORM set_config('zem.get_user_callers', '', false);
    FOR r IN
        SELECT a.grantee::regrole AS grantee
        FROM pg_proc p, aclexplode(p.proacl) a
        WHERE p.oid = to_regprocedure('get_user(text, text, text, text, text, text, text, text, '
                                      'text)')
            AND a.privilege_type = 'EXECUTE' AND a.grantee <> 0 AND a.grantee <> p.proowner
    LOOP
        EXECUTE format('GRANT EXECUTE ON FUNCTION zem_signin_attempt(text, text, text, text, '
                       'text, text, text, text, text), zem_signin_answer(integer, uuid) TO %s',
                       r.grantee);
    END LOOP;
END
$$;

-- Grades that cannot change unseen: the server's own history of every grade change, and the
-- login, time and transaction of every audit row, filled by the server whatever the client
-- sent.

-- A clerk's role changes a grade record only of a sheet that mm_user pairs with a clerk of
-- that role, whatever the statement: a row without the right stops the whole statement. The
-- owner of mark_mag and superusers are not limited.
CREATE OR REPLACE FUNCTION zem_mark_mag_right() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT zem_has_right(OLD.id_mark_mag) THEN
        RAISE EXCEPTION USING ERRCODE = 'insufficient_privilege',
            MESSAGE = 'Оценка не сохранена: у вас нет права на этот экзаменационный лист. '
                      'Попросите администратора базы данных выдать вам право на него.';
    END IF;
    RETURN NEW;
END;
$$;
CREATE OR REPLACE TRIGGER zem_mark_mag_right BEFORE UPDATE ON mark_mag
    FOR EACH ROW EXECUTE FUNCTION zem_mark_mag_right();

-- Every change of a grade record's row gives it a new version, whatever the statement sets:
-- the desk's save is found by the version it read.
CREATE OR REPLACE FUNCTION zem_mark_mag_version() RETURNS trigger
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
BEGIN
    NEW.zem_version := OLD.zem_version + 1;
    RETURN NEW;
END;
$$;
CREATE OR REPLACE TRIGGER zem_mark_mag_version BEFORE UPDATE ON mark_mag
    FOR EACH ROW EXECUTE FUNCTION zem_mark_mag_version();

-- A changed grade record's row before and after, with the role that connected, the client's
-- address, the time and the transaction; the row's version, which changes with every update,
-- is left out. Runs with its owner's rights: nobody else may write the history.
CREATE OR REPLACE FUNCTION zem_mark_mag_history() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    INSERT INTO mark_mag_history (id_mark_mag, old_values, new_values, db_login, host,
                                  changed_at, db_transaction)
    VALUES (OLD.id_mark_mag, to_jsonb(OLD) - 'zem_version', to_jsonb(NEW) - 'zem_version', session_user,
            coalesce(host(inet_client_addr()), '[local]'), zem_now(),
            txid_current()::text);
    RETURN NULL;
END;
$$;
CREATE OR REPLACE TRIGGER zem_mark_mag_history AFTER UPDATE ON mark_mag
    FOR EACH ROW EXECUTE FUNCTION zem_mark_mag_history();

-- An audit row's time, role and transaction are the server's. The owner of zem_log (who
-- loads a database's past audit) keeps the time it names.
CREATE OR REPLACE FUNCTION zem_log_login() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    IF NOT pg_has_role(session_user, (SELECT relowner FROM pg_class WHERE oid = TG_RELID),
                       'USAGE') THEN
        NEW.log_time := zem_now();
    END IF;
    NEW.db_login := session_user;
    NEW.db_transaction := txid_current()::text;
    RETURN NEW;
END;
$$;
CREATE OR REPLACE TRIGGER zem_log_login BEFORE INSERT ON zem_log
    FOR EACH ROW EXECUTE FUNCTION zem_log_login();

REVOKE ALL ON FUNCTION zem_mark_mag_right(), zem_mark_mag_version(), zem_mark_mag_history(),
    zem_log_login() FROM PUBLIC;
