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

-- The sign-in check of the ZEM 19 client, run under the bootstrap role: the contract of
-- dbo.GET_USER on SQL Server (see its comment in ../mssql/02-procedures.sql), nine text
-- parameters by position, one row of six columns.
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
BEGIN
    db_login := ''; db_password := ''; id_login := 0; pwd_change := 100; message := '';
    update_flag := 0;
    SELECT current_release INTO v_current FROM zem_release WHERE id = 1;
    IF v_current IS NOT NULL AND (p_release IS NULL OR p_release <> v_current) THEN
        update_flag := 2;
        RETURN NEXT;
        RETURN;
    END IF;
    SELECT * INTO v_user FROM zem_users u WHERE u.login = p_login;
    -- An unknown login costs a hash like a known one, so that the time taken does not tell
    -- which logins exist.
    v_matches := zem_password_matches(p_pwd_digest, coalesce(v_user.pwd_hash,
        '$sha256$5000$' || repeat('0', 32) || '$' || repeat('0', 64)));
    IF v_user.id_login IS NULL OR NOT v_matches THEN
        message := 'Неверно ввели логин или пароль.';
    ELSIF coalesce(v_user.refusal, '') <> '' THEN
        message := v_user.refusal;
    ELSIF coalesce(p_new_digest, '') <> '' AND upper(p_new_digest) = upper(p_pwd_digest) THEN
        message := 'Новый пароль должен отличаться от прежнего.';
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
    get_mark_mag(integer) FROM PUBLIC;
