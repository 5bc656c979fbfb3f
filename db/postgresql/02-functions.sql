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

-- The server's clock for the sign-in limit. A function of its own, so that the owner (and no
-- one else) can set the time the limit counts by, as the tests do.
CREATE OR REPLACE FUNCTION zem_now() RETURNS timestamp
LANGUAGE sql STABLE
SET search_path = public, pg_temp
AS $$
    SELECT localtimestamp(3)
$$;

-- The sign-in check of the ZEM 19 client, run under the bootstrap role: the contract of
-- dbo.GET_USER on SQL Server (see its comment in ../mssql/02-procedures.sql), nine text
-- parameters by position, one row of six columns. Every attempt is recorded in ZEM_SIGNIN
-- (parameters 1, 5, 6 and 4); a login with five wrong passwords (or five tries of an unknown
-- login) within 15 minutes is refused, the right password too, until the window has passed.
CREATE OR REPLACE FUNCTION get_user(p_login text, p_pwd_digest text, p_new_digest text,
                                    p_release text, p_ip text, p_comp text, p_login_again text,
                                    p_reserved text, p_mode text)
RETURNS TABLE (db_login text, db_password text, id_login integer, pwd_change integer,
               message text, update_flag integer)
LANGUAGE plpgsql VOLATILE SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
DECLARE
    v_current text;
    v_user zem_users%ROWTYPE;
    v_matches boolean;
    -- The login as ZEM_SIGNIN keeps it; no clerk's login is longer.
    v_login text := left(coalesce(p_login, ''), 255);
    v_now timestamp;
    v_outcome text := 'accepted';
BEGIN
    db_login := ''; db_password := ''; id_login := 0; pwd_change := 100; message := '';
    update_flag := 0;
    -- The attempts of one login one after another, each counting the ones before it: attempts
    -- sent at once cannot all pass the limit together. Other logins do not wait.
    PERFORM pg_advisory_xact_lock(1019, hashtext(v_login));
    v_now := zem_now();
    SELECT current_release INTO v_current FROM zem_release WHERE id = 1;
    IF v_current IS NOT NULL AND (p_release IS NULL OR p_release <> v_current) THEN
        update_flag := 2;
        v_outcome := 'update';
    ELSIF (SELECT count(*) FROM zem_signin s WHERE s.login = v_login AND s.outcome = 'wrong'
           AND s.signed_at > v_now - interval '15 minutes') >= 5 THEN
        message := 'Слишком много неудачных попыток входа под этим логином: вход под ним '
            || 'закрыт на 15 минут. Повторите позже или обратитесь к администратору.';
        v_outcome := 'throttled';
    ELSE
        SELECT * INTO v_user FROM zem_users u WHERE u.login = p_login;
        -- An unknown login costs a hash like a known one, so that the time taken does not
        -- tell which logins exist.
        v_matches := zem_password_matches(p_pwd_digest, coalesce(v_user.pwd_hash,
            '$sha256$5000$' || repeat('0', 32) || '$' || repeat('0', 64)));
        IF v_user.id_login IS NULL OR NOT v_matches THEN
            message := 'Неверно ввели логин или пароль.';
            v_outcome := 'wrong';
        ELSIF coalesce(v_user.refusal, '') <> '' THEN
            message := v_user.refusal;
            v_outcome := 'refused';
        ELSIF coalesce(p_new_digest, '') <> '' AND upper(p_new_digest) = upper(p_pwd_digest) THEN
            message := 'Новый пароль должен отличаться от прежнего.';
            v_outcome := 'refused';
        ELSE
            IF coalesce(p_new_digest, '') <> '' THEN
                PERFORM zem_set_password(v_user.id_login, p_new_digest, 100);
                v_user.pwd_change := 100;
            END IF;
            db_login := zem_scramble(v_user.db_login);
            db_password := zem_scramble(v_user.db_password);
            id_login := v_user.id_login;
            pwd_change := v_user.pwd_change;
        END IF;
    END IF;
    INSERT INTO zem_signin (login, signed_at, outcome, address, computer, program)
    VALUES (v_login, v_now, v_outcome, left(p_ip, 64), left(p_comp, 256), left(p_release, 100));
    RETURN NEXT;
END;
$$;

-- The grade record with this id, every column of mark_mag, for the client's grade-record
-- dataset ("GET_MARK_MAG;1"). The client posts its edits to mark_mag by the key.
CREATE OR REPLACE FUNCTION get_mark_mag(p_id_mark_mag integer DEFAULT NULL)
RETURNS SETOF mark_mag
LANGUAGE sql STABLE SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
    SELECT * FROM mark_mag WHERE id_mark_mag = p_id_mark_mag
$$;

-- Functions are executable by everyone unless told otherwise: here only by the roles that
-- 03-logins.sql names.
REVOKE ALL ON FUNCTION zem_scramble(text), zem_password_hash(text, bytea, integer),
    zem_password_matches(text, text), zem_salt(),
    zem_set_password(integer, text, integer),
    zem_add_clerk(text, text, text, text, integer),
    get_user(text, text, text, text, text, text, text, text, text),
    get_mark_mag(integer), zem_now() FROM PUBLIC;

-- Grades that cannot change unseen: the server's own history of every grade change, and the
-- login and transaction of every audit row, filled by the server whatever the client sent.

-- A changed grade record's row before and after, with the role that connected, the client's
-- address, the time and the transaction. Runs with its owner's rights: nobody else may write
-- the history.
CREATE OR REPLACE FUNCTION zem_mark_mag_history() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = public, pg_temp
AS $$
BEGIN
    INSERT INTO mark_mag_history (id_mark_mag, old_values, new_values, db_login, host,
                                  changed_at, db_transaction)
    VALUES (OLD.id_mark_mag, to_jsonb(OLD), to_jsonb(NEW), session_user,
            coalesce(host(inet_client_addr()), '[local]'), localtimestamp,
            txid_current()::text);
    RETURN NULL;
END;
$$;
CREATE OR REPLACE TRIGGER zem_mark_mag_history AFTER UPDATE ON mark_mag
    FOR EACH ROW EXECUTE FUNCTION zem_mark_mag_history();

CREATE OR REPLACE FUNCTION zem_log_login() RETURNS trigger
LANGUAGE plpgsql
SET search_path = public, pg_temp
AS $$
BEGIN
    NEW.db_login := session_user;
    NEW.db_transaction := txid_current()::text;
    RETURN NEW;
END;
$$;
CREATE OR REPLACE TRIGGER zem_log_login BEFORE INSERT ON zem_log
    FOR EACH ROW EXECUTE FUNCTION zem_log_login();

REVOKE ALL ON FUNCTION zem_mark_mag_history(), zem_log_login() FROM PUBLIC;
